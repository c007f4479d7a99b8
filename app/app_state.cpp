#include "app/app_state.h"

namespace bramblet {

namespace {
std::mutex g_handle_mu;
std::optional<shell::AppHandle> g_handle;
}  // namespace

void set_app_handle(const shell::AppHandle& handle) {
  std::lock_guard lk(g_handle_mu);
  if (!g_handle) g_handle = handle;
}

std::optional<shell::AppHandle> app_handle() {
  std::lock_guard lk(g_handle_mu);
  return g_handle;
}

AppPtr app_state(const shell::AppHandle& handle) {
  AppPtr app = try_app_state(handle);
  if (!app) fatal("state not managed for field `App`");
  return app;
}

AppPtr try_app_state(const shell::AppHandle& handle) {
  return handle ? handle.try_state<App>() : nullptr;
}

}  // namespace bramblet
