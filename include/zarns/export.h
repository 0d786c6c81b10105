// What the shared library exports. The library is compiled with symbols
// hidden by default; each public header wraps its declarations in
// ZARNS_API_BEGIN / ZARNS_API_END, so the library exports exactly what
// include/zarns declares and nothing of its insides.
#pragma once

#define ZARNS_API_BEGIN _Pragma("GCC visibility push(default)")
#define ZARNS_API_END _Pragma("GCC visibility pop")

// Classes and structs of the public headers also carry ZARNS_API on their
// definition: a class keeps the visibility of its first declaration, and a
// forward declaration inside the library may come before the header.
#define ZARNS_API __attribute__((visibility("default")))
