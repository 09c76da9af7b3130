#pragma once
// Vec3: a position or direction of the game's world, three floats x, y, z; 12 bytes. A plain value
// carried by RPC argument records; any thread may use its own copy.

#include "Utils/Serializers/CKyrSerializer.h"

struct Vec3
{
    float x = 0;
    float y = 0;
    float z = 0;

    // Component-wise float comparison: -0 equals +0, and a NaN component makes two vectors differ,
    // even a vector and itself.
    bool operator==(const Vec3& other) const { return x == other.x && y == other.y && z == other.z; }
};

static_assert(sizeof(Vec3) == 12, "Vec3 is three packed floats");

// Wire form of a Vec3 member: x, y, z through the float operation. Needs a serializer that allows
// templates (otherwise the KyrAssert "m_allowTemplates" and false, nothing moved); the first component
// that fails ends the step and leaves the later ones untouched.
inline bool KyrSerializeValue(CKyrSerializer& serializer, Vec3& value)
{
    if (!serializer.CheckTemplatesAllowed())
        return false;
    return serializer.Serialize(value.x) && serializer.Serialize(value.y) && serializer.Serialize(value.z);
}
