-- The logging database of the tests: its seven tables and its five procedures, each a function whose
-- first parameter is the id it gives back (OUT), as the driver's call escape reaches them.
-- Account and RouterNode rows also take a number from one shared sequence, so a test sees the order
-- in which rows of both tables were inserted.
CREATE SEQUENCE kyr_insert_order;

CREATE TABLE "Account" (
    id bigint PRIMARY KEY,
    name varchar(64),
    insert_order bigint NOT NULL DEFAULT nextval('kyr_insert_order')
);
CREATE TABLE "EventSource" (id bigint PRIMARY KEY, name varchar(64));
CREATE TABLE "EventType" (id bigint PRIMARY KEY, name varchar(64));
CREATE TABLE "RouterNodeType" (id bigint PRIMARY KEY, name varchar(64));
CREATE TABLE "Player" (
    id bigint PRIMARY KEY,
    name varchar(64),
    account_id bigint REFERENCES "Account" (id)
);
CREATE TABLE "RouterNode" (
    id bigserial PRIMARY KEY,
    dns integer,
    router_node_type_id bigint,
    ip_address varchar(64),
    account_id bigint,
    insert_order bigint NOT NULL DEFAULT nextval('kyr_insert_order')
);
CREATE TABLE "Event" (
    id bigserial PRIMARY KEY,
    moment timestamp(3),
    event_type_id bigint,
    event_source_id bigint,
    router_node_id bigint,
    player_id bigint,
    thread_id integer,
    message varchar(256),
    file_name varchar(256),
    file_line integer
);

-- The register procedures insert or update the row of the caller's id; without an id they do
-- nothing and give none.
CREATE FUNCTION Kyr_RegisterAccount(OUT id bigint, p_id bigint, p_name varchar) AS $$
BEGIN
    IF p_id IS NOT NULL THEN
        INSERT INTO "Account" (id, name) VALUES (p_id, p_name)
            ON CONFLICT ON CONSTRAINT "Account_pkey" DO UPDATE SET name = EXCLUDED.name;
    END IF;
    id := p_id;
END $$ LANGUAGE plpgsql;

CREATE FUNCTION Kyr_RegisterEventSource(OUT id bigint, p_id bigint, p_name varchar) AS $$
BEGIN
    IF p_id IS NOT NULL THEN
        INSERT INTO "EventSource" (id, name) VALUES (p_id, p_name)
            ON CONFLICT ON CONSTRAINT "EventSource_pkey" DO UPDATE SET name = EXCLUDED.name;
    END IF;
    id := p_id;
END $$ LANGUAGE plpgsql;

CREATE FUNCTION Kyr_RegisterPlayer(OUT id bigint, p_id bigint, p_name varchar, p_account_id bigint) AS $$
BEGIN
    IF p_id IS NOT NULL THEN
        INSERT INTO "Player" (id, name, account_id) VALUES (p_id, p_name, p_account_id)
            ON CONFLICT ON CONSTRAINT "Player_pkey"
            DO UPDATE SET name = EXCLUDED.name, account_id = EXCLUDED.account_id;
    END IF;
    id := p_id;
END $$ LANGUAGE plpgsql;

-- The create procedures insert a row and give its new id.
CREATE FUNCTION Kyr_CreateRouterNode(OUT id bigint, p_dns integer, p_type bigint, p_ip varchar, p_account bigint) AS $$
    INSERT INTO "RouterNode" (dns, router_node_type_id, ip_address, account_id)
        VALUES (p_dns, p_type, p_ip, p_account) RETURNING id;
$$ LANGUAGE sql;

CREATE FUNCTION Kyr_CreateEvent(OUT id bigint, p_moment timestamp, p_type bigint, p_source bigint, p_node bigint,
                                p_player bigint, p_thread integer, p_message varchar, p_file varchar,
                                p_line integer) AS $$
    INSERT INTO "Event" (moment, event_type_id, event_source_id, router_node_id, player_id, thread_id, message,
                         file_name, file_line)
        VALUES (p_moment, p_type, p_source, p_node, p_player, p_thread, p_message, p_file, p_line) RETURNING id;
$$ LANGUAGE sql;
