#pragma once

#include <cstdint>

// The version velmora-firmware.bin carries in its header, as a Velmora that
// runs it reports it in bcdDevice (0x0102 is v01.02). Kept beside the image:
// whoever builds a new image changes both, and a test holds them together.
inline constexpr uint16_t kFirmwareImageVersion = 0x0102;
