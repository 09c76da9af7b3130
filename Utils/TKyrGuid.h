#pragma once
// TKyrGuid: an integer identifier of a record; 0 means that no identifier is set.
// A plain value; any thread may use its own copy.

class TKyrGuid
{
public:
    TKyrGuid() = default;
    explicit TKyrGuid(int id) : m_id(id) {}
    TKyrGuid(const TKyrGuid&) = default;
    TKyrGuid& operator=(const TKyrGuid&) = default;

    void Set(int id) { m_id = id; }
    int Get() const { return m_id; }
    int& ToInt() { return m_id; }
    void Clear() { m_id = 0; }
    bool IsValid() const { return m_id != 0; }

    bool operator==(const TKyrGuid& other) const { return m_id == other.m_id; }
    bool operator!=(const TKyrGuid& other) const { return m_id != other.m_id; }
    bool operator<(const TKyrGuid& other) const { return m_id < other.m_id; }

private:
    int m_id = 0;
};
