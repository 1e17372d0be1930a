#pragma once
// Object identifiers of the configuration's drive, group and volume records,
// and the random halves of the configuration's identity.
//
// Object identifier (64 bits):
//   63..22  milliseconds since 2021-01-01 00:00:00 local standard time
//   21..14  zero
//   13..6   8 random bits
//    5..0   kind (ObjectKind)
#include <cstdint>

enum ObjectKind : uint32_t {
    kObjectPhysicalDrive = 0,
    kObjectDriveGroup = 1,
    kObjectVirtualDrive = 2,
};

// A new identifier of `kind` (only its low 6 bits are used). Successive
// identifiers of the process carry strictly increasing millisecond values,
// also when the system clock is stepped back; a clock before the base time
// counts as the base time.
uint64_t new_object_uuid(uint32_t kind);

// One half of a configuration identity: uniform over [2^61, 2^62].
uint64_t random_uuid_half();

// The base time in seconds since 1970-01-01 00:00 UTC.
int64_t object_uuid_base_time();
