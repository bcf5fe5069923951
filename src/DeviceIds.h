#pragma once

// USB identity of the Orvelle Velmora. The device keeps these IDs in both of
// its modes (application and firmware upgrade), so one pair finds it in each.
// This header is also the one thing the simulated device shares with the app.

inline constexpr unsigned short kOrvelleVendorId = 0x3a7d;
inline constexpr unsigned short kVelmoraProductId = 0x0003;
