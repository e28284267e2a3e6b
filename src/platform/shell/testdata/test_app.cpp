// A small program on the window shell for its window tests. It prints what happens as lines:
// "SETUP", "REPORT <json>" for each report of the test page, "SECOND <json>" for a hand-over.
#include <cstdio>
#include <string>

#include <boost/json/serialize.hpp>

#include "platform/async/task.hpp"
#include "platform/shell/shell.hpp"

namespace shell_test_pages {
std::span<const platform::shell::Asset> assets();
}

namespace {

namespace json = boost::json;
using platform::shell::Asset;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The page as served: its second inline script changed after its hash was taken.
std::vector<Asset> tampered_assets() {
  static std::string page;
  std::vector<Asset> out(shell_test_pages::assets().begin(), shell_test_pages::assets().end());
  for (auto& a : out) {
    if (a.path != "/index.html") continue;
    page = std::string(a.bytes);
    page.replace(page.find("/*MARK*/"), 8, "/*XXXX*/");
    a.bytes = page;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  static const auto assets = tampered_assets();
  platform::shell::Config config;
  config.application_id = "org.corvane.ShellTest";
  config.product_name = "ShellTest";
  config.version = "1.0.0";
  config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  config.style_nonce_placeholder = "@STYLE_NONCE@";
  config.windows.push_back({.label = "main", .title = "shell test", .width = 640, .height = 400});
  config.assets = assets;
  config.allowed_operations = {"window.close", "opener.open_url"};
  config.open_url_scope = {"https://hub.test/*"};

  platform::shell::Builder builder(config);
  builder.on_setup([](platform::shell::AppHandle) { say("SETUP"); });
  builder.on_second_instance([](platform::shell::AppHandle app, std::vector<std::string> args,
                                std::string cwd) {
    json::array a;
    for (auto& x : args) a.emplace_back(x);
    say("SECOND " + json::serialize(json::object{{"args", a}, {"cwd", cwd}}));
    app->focus("main");
  });
  builder.on_invoke([](platform::shell::Invocation& call) {
    if (call.command == "report") {
      say("REPORT " + json::serialize(std::get<json::value>(call.payload)));
      call.reply.resolve(nullptr);
      return true;
    }
    if (call.command == "echo") {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
        call.reply.resolve(json::object{{"bytes", bytes->size()}});
      } else {
        call.reply.resolve(std::get<json::value>(call.payload));
      }
      return true;
    }
    if (call.command == "emit") {
      // From a task on another thread, as command bodies do; detached, since the program ends
      // with its window.
      (void)platform::async::spawn(
          [call = std::move(call)]() mutable -> platform::async::awaitable<void> {
            const auto& args = std::get<json::value>(call.payload).as_object();
            call.window.emit(args.at("name").as_string(), args.at("payload"));
            call.reply.resolve(nullptr);
            co_return;
          });
      return true;
    }
    return false;
  });
  auto status = platform::shell::run(std::move(builder), argc, argv);
  if (!status) {
    std::fprintf(stderr, "shell failed to start: %s\n", status.error().to_string().c_str());
    return 101;
  }
  std::fflush(stdout);
  std::_Exit(*status);
}
