// The product's app key at the report SDK and the device-identity library.
#pragma once

inline constexpr char kLumvarAppKey[] = "7KXQ2HBN48RTPLV0";
