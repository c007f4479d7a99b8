#include "app/analytics_hooks.h"

namespace bramblet {

std::shared_ptr<Analytics> start_analytics(const std::filesystem::path&, const std::string&) {
  return nullptr;
}
std::optional<bool> consent_state(App&) {
  return std::nullopt;
}
void record_error(App&, std::string_view, std::string_view) {}
void record_feature(App&, std::string_view) {}
void record_transfer(App&, const ev::Transfer&) {}
void request_flush(App&) {}
void flush_usage_on_quit(App&) {}

}  // namespace bramblet
