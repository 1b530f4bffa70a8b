// The product's app key with the maker's services: the report SDK is
// configured with it and the device-identity library is started with it.
#pragma once

inline constexpr char kLumvarAppKey[] = "7KXQ2HBN48RTPLV0";
