# Windows: the platform layer's bindings beyond the HTTP client.

# Token protection at rest: the Data Protection API of the current user.
orv_library(platform_protect SOURCES protect_win.cpp base64.cpp DEPS orv_common crypt32)
