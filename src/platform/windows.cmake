# Windows: the platform layer's bindings beyond the HTTP client.

# Token protection at rest: the Data Protection API of the current user.
orv_library(platform_protect SOURCES protect_win.cpp base64.cpp DEPS orv_common crypt32)

# Opening a URL in the default browser (ShellExecuteW).
orv_library(platform_browser SOURCES browser_win.cpp DEPS orv_common shell32)

# The desktop shell's interface (header only).
add_library(orv_shell_api INTERFACE)
target_include_directories(orv_shell_api INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orv_shell_api INTERFACE orv_common nlohmann_json::nlohmann_json)

# The shell without the window: single-instance lock (named mutex and pipe),
# web UI (cpp-httplib on Winsock), calls into the bound methods.
orv_library(shell_core
  SOURCES shell_core.cpp instance_win.cpp webui.cpp socket_win.cpp signals_win.cpp process_user_win.cpp
  DEPS orv_shell_api orv_platform_browser orv_crypto orv_httplib iphlpapi advapi32 ws2_32 Threads::Threads)
# RunShell: the page in an Edge app window with a notification-area icon.
orv_library(shell SOURCES shell_win.cpp DEPS orv_shell_core shell32 ole32 user32)

# The page, embedded: FrontendAssets() of frontend_assets.h.
include(EmbedAssets)
orv_embed_assets(orv_frontend_assets FUNCTION FrontendAssets DIRS ${PROJECT_SOURCE_DIR}/frontend)
