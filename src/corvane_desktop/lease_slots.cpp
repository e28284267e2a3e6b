/*
 * Connects lease earning in the presence code to the desktop state. An adapter reads and writes
 * the cached lease and the capacity class under the state's mutex, and the wrapper passes it, with
 * the telemetry and the identity, to presence::earn_lease. Each slot call takes the lock for
 * itself and gives it up on return, so a read and a later write are separate critical sections,
 * and a caller that already held the lock would wait on itself.
 */
#include "corvane_desktop/lease_slots.hpp"

#include "corvane_desktop/state.hpp"

namespace corvane_desktop::app {

namespace {

class StateLeaseSlots final : public presence::LeaseSlots {
 public:
  explicit StateLeaseSlots(DesktopState& state) : state_(state) {}

  boost::asio::awaitable<std::optional<presence::CachedLease>> cached_lease() override {
    auto inner = co_await state_.inner.lock();
    co_return inner->lease_cache;
  }
  boost::asio::awaitable<void> keep_lease(presence::CachedLease lease) override {
    auto inner = co_await state_.inner.lock();
    inner->lease_cache = std::move(lease);
  }
  boost::asio::awaitable<void> keep_capacity_class(std::optional<std::string> capacity_class) override {
    auto inner = co_await state_.inner.lock();
    inner->capacity_class = std::move(capacity_class);
  }

 private:
  DesktopState& state_;
};

}  // namespace

std::unique_ptr<presence::LeaseSlots> lease_slots(DesktopState& state) {
  return std::make_unique<StateLeaseSlots>(state);
}

boost::asio::awaitable<std::optional<std::string>> earn_lease(DesktopState& state, std::string hub,
                                                              std::filesystem::path data_dir,
                                                              std::string gateway_addr,
                                                              std::string profile_id,
                                                              std::uint64_t now_ms) {
  // The slots live in this coroutine's frame and the context carries just their address. Awaiting
  // the inner call here, instead of handing its awaitable back, keeps the frame alive until the
  // earning ends.
  StateLeaseSlots slots(state);
  const presence::LeaseContext context{state.telemetry, state.identity, &slots};
  co_return co_await presence::earn_lease(context, std::move(hub), std::move(data_dir),
                                          std::move(gateway_addr), std::move(profile_id), now_ms);
}

}  // namespace corvane_desktop::app
