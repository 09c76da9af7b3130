"""A BitTorrent swarm of one folder on loopback: the baseline of the launchers' swarm benchmark.

Usage: swarm_torrent.py FOLDER WORK LEECHERS RATE PORT

One seed on 127.0.0.1 serves FOLDER (its upload capped at RATE bytes a second), LEECHERS leechers on
127.0.0.2, 127.0.0.3, ... download it into WORK/leecherN. Every session listens on PORT of its own
address; nothing is discovered (no DHT, local discovery, UPnP or NAT-PMP): each leecher is told of
the seed and of every other leecher. Pieces are 64 KiB, as the launchers' blocks. Loopback peers are
put into the global peer class, so the rate limit holds for them (local peers are exempt by default).

Prints "size <bytes>", then one "done <seconds>" per leecher (from the moment every peer was
introduced until the leecher holds everything and its data is checked), then "seed_upload <bytes>"
and "leecher_upload <bytes>" (payload). Exit 2 on bad arguments, 3 without the libtorrent module,
4 when the swarm does not finish within an hour.
"""
import os
import sys
import time

PIECE_SIZE = 64 * 1024


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    folder, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    leechers, rate, port = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    if leechers < 1 or rate < 0 or not 0 < port < 65536 or not os.path.isdir(folder):
        print("bad arguments", file=sys.stderr)
        return 2
    try:
        import libtorrent as lt
    except ImportError as error:
        print(f"no libtorrent module: {error}", file=sys.stderr)
        return 3

    files = lt.file_storage()
    lt.add_files(files, folder)
    creator = lt.create_torrent(files, PIECE_SIZE, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, os.path.dirname(folder))
    info = lt.torrent_info(creator.generate())
    print(f"size {info.total_size()}", flush=True)

    loopback = lt.ip_filter()
    loopback.add_rule("127.0.0.0", "127.255.255.255", 1 << lt.session.global_peer_class_id)

    def session(address, upload_limit):
        s = lt.session({
            "listen_interfaces": f"{address}:{port}",
            "outgoing_interfaces": address,
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "enable_incoming_utp": False,
            "enable_outgoing_utp": False,
            "upload_rate_limit": upload_limit,
            "alert_mask": 0,
        })
        s.set_peer_class_filter(loopback)
        return s

    def add(s, save_path, seed):
        params = lt.add_torrent_params()
        params.ti = info
        params.save_path = save_path
        if seed:
            params.flags |= lt.torrent_flags.seed_mode
        return s.add_torrent(params)

    seed = session("127.0.0.1", rate)
    seed_handle = add(seed, os.path.dirname(folder), True)
    addresses = [f"127.0.0.{2 + i}" for i in range(leechers)]
    sessions, handles = [], []
    for i, address in enumerate(addresses):
        save_path = os.path.join(work, f"leecher{i}")
        os.makedirs(save_path, exist_ok=True)
        sessions.append(session(address, 0))
        handles.append(add(sessions[-1], save_path, False))
    for i, handle in enumerate(handles):
        handle.connect_peer(("127.0.0.1", port))
        for j, address in enumerate(addresses):
            if j != i:
                handle.connect_peer((address, port))

    start = time.monotonic()
    done = [None] * leechers
    while None in done:
        if time.monotonic() - start > 3600:
            print("the swarm did not finish within an hour", file=sys.stderr)
            return 4
        time.sleep(0.1)
        for i, handle in enumerate(handles):
            if done[i] is None and handle.status().is_seeding:
                done[i] = time.monotonic() - start
    for seconds in done:
        print(f"done {seconds:.3f}")
    print(f"seed_upload {seed_handle.status().total_payload_upload}")
    print(f"leecher_upload {sum(h.status().total_payload_upload for h in handles)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
