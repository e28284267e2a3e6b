/*
 * Starts the desktop program and runs it to its exit status. run() has the configuration built on
 * a helper thread, adds the automation id and enters the shell's event loop with the callbacks
 * that builder_for() registers. Among them, setup() creates the shared state and registers it
 * before starting the supervisors. A failure of the helper thread, the configuration, the state or
 * the shell ends the process through fatal().
 */
#include "corvane_desktop/app.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "corvane_desktop/commands.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/supervisors.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_desktop/updater/self_update.hpp"
#include "corvane_node/data_dir.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  // _Exit runs no destructors or exit handlers and need not flush streams, so the line is pushed
  // out first.
  std::fflush(stderr);
  std::_Exit(texts::kFatalExit);
}

struct ContextJob {
  // Starts as an error, so the job cannot pass for a success before build_context has assigned its
  // result.
  std::expected<platform::shell::Config, updater::VersionError> result = std::unexpected(
      updater::VersionError::make<updater::VersionError::Kind::NotSemantic>(std::string()));
};

void* build_context(void* job) {
  static_cast<ContextJob*>(job)->result = shell_context();
  return nullptr;
}

// The shell context, built on a short-lived thread with an 8 MiB stack.
platform::shell::Config context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  // The pthread calls return the error number instead of setting errno, so rc itself goes to
  // strerror.
  if (rc != 0)
    fatal(fmt::format(texts::kWithReason, texts::kThreadCreateFailed, std::strerror(rc)));
  // The name is only a label: a failure here, such as a name over Linux's 15 characters, is
  // ignored.
  pthread_setname_np(thread, std::string(texts::kContextThreadName).c_str());
  // The job lives on this stack frame and the thread writes to it, so nothing may read it or
  // return before the join.
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    fatal(fmt::format(texts::kWithReason, texts::kThreadCreateFailed, std::strerror(joined)));
  }
  if (!job.result) fatal(fmt::format(texts::kContextFailed, job.result.error().to_string()));
  return std::move(*job.result);
}

// A second launch handed its arguments over: bring the window forward.
void second_instance(platform::shell::AppHandle app, std::vector<std::string>, std::string) {
  if (app->window(texts::kWindowLabel)) app->focus(texts::kWindowLabel);
}

}  // namespace

// Different spellings of one directory, such as /data/x and /data/./x, must give the same id, so
// the path is made absolute and its links are resolved before hashing. If that fails, it is only
// tidied as text.
std::string automation_application_id(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ec), ec);
  if (ec) dir = data_dir.lexically_normal();
  const auto digest = platform::crypto::sha256(dir.string());
  // The first 8 of the digest's 32 bytes give 16 hexadecimal digits.
  const auto hex = platform::codec::hex_encode(std::span(digest).first(8));
  return fmt::format(texts::kAutomationAppId, common::build::application_id(), hex);
}

void setup(platform::shell::AppHandle app) {
  auto state = platform::async::block_on(DesktopState::create());
  // DesktopState::create has no failure result; a failed task here would be a fault of ours.
  if (!state)
    fatal(fmt::format(texts::kWithReason, texts::kShellFailed, state.error().to_string()));
  app->manage(std::move(*state));
  spawn_hosting_resume_supervisor(app);
  // Registered before the updater's supervisor starts, just as the state is registered before the
  // hosting one.
  app->manage(std::make_shared<updater::self_update::Plugin>(
      updater::self_update::default_config(app->version())));
  spawn_updater_supervisor(app);
}

platform::shell::Builder builder_for(platform::shell::Config context) {
  platform::shell::Builder builder(std::move(context));
  // Single-instance hand-over and the URL opener are the shell's own; the self-update plug-in
  // is registered by the set-up routine.
  builder.on_second_instance(&second_instance);
  builder.on_setup(&setup);
  builder.on_invoke(&dispatch);
  return builder;
}

int run(int argc, char** argv) {
  auto context = context_on_own_thread();
  // Has to be set before the configuration is moved into the builder.
  context.automation_application_id = automation_application_id(corvane_node::default_data_dir());
  auto status = platform::shell::run(builder_for(std::move(context)), argc, argv);
  if (!status) fatal(fmt::format(texts::kWithReason, texts::kShellFailed, status.error()));
  return *status;
}

}  // namespace corvane_desktop::app
