/*
 * Connects the update cycle to the running desktop program through the shell's app handle. Status
 * reads and writes first look up the desktop state, then take the lock on its inner record, where
 * the current update status is kept. While no state is registered, a read gives nothing and a
 * write is dropped without an error.
 */
#include "corvane_desktop/updater_host.hpp"

#include "corvane_desktop/state.hpp"

namespace corvane_desktop::app {

namespace {

class DesktopUpdaterHost final : public updater::UpdaterHost {
 public:
  explicit DesktopUpdaterHost(platform::shell::AppHandle app) : app_(std::move(app)) {}

  bool attached() const override { return app_->state<DesktopState>() != nullptr; }

  std::shared_ptr<corvane_telemetry::Telemetry> telemetry() const override {
    auto state = app_->state<DesktopState>();
    return state ? state->telemetry : nullptr;
  }

  std::shared_ptr<const updater::self_update::Plugin> plugin() const override {
    return app_->state<updater::self_update::Plugin>();
  }

  // The lock is held over the read, the fold and the write back, so two events applied at once
  // cannot both start from the same old status and lose one.
  boost::asio::awaitable<void> apply(updater::UpdaterEvent event) override {
    auto state = app_->state<DesktopState>();
    if (!state) co_return;
    auto inner = co_await state->inner.lock();
    inner->updater = updater::fold(inner->updater, event);
  }

  boost::asio::awaitable<void> set(updater::UpdaterStatus status) override {
    auto state = app_->state<DesktopState>();
    if (!state) co_return;
    auto inner = co_await state->inner.lock();
    inner->updater = std::move(status);
  }

  boost::asio::awaitable<std::optional<updater::UpdaterStatus>> status() override {
    auto state = app_->state<DesktopState>();
    if (!state) co_return std::nullopt;
    auto inner = co_await state->inner.lock();
    co_return inner->updater;
  }

  void exec_program(const std::filesystem::path& program) const override { app_->restart_into(program); }

 private:
  platform::shell::AppHandle app_;
};

}  // namespace

updater::HostPtr updater_host(platform::shell::AppHandle app) {
  return std::make_shared<DesktopUpdaterHost>(std::move(app));
}

}  // namespace corvane_desktop::app
