#pragma once
// A small client of WebKitGTK's WebDriver server (WebKitWebDriver) for end-to-end tests: one
// session on a program started in automation mode, scripts run in its page, elements, screenshots.
// Every request has a time-out; the session is deleted (which ends the program) when the client
// goes, so a failed test never leaves a session that blocks the next one.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/testsupport/display.hpp"

namespace platform::shell::testsupport {

class WebDriver {
 public:
  // Starts the driver with `env` (the program it launches inherits it).
  static std::unique_ptr<WebDriver> start(const std::map<std::string, std::string>& env);
  ~WebDriver();

  // A session on `binary` started with `args`; the error text of the driver otherwise.
  std::expected<void, std::string> new_session(const std::filesystem::path& binary,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout = 60s);
  void delete_session();

  // The script's return value ("return ..." in the body), or the driver's error text.
  std::expected<boost::json::value, std::string> execute(const std::string& script,
                                                         boost::json::array args = {});
  // The script calls its last argument with the result.
  std::expected<boost::json::value, std::string> execute_async(const std::string& script,
                                                               boost::json::array args = {});
  std::expected<std::string, std::string> url();
  std::expected<std::string, std::string> title();
  std::expected<std::string, std::string> find_css(const std::string& selector);  // element id
  std::expected<std::string, std::string> text(const std::string& element);
  std::expected<void, std::string> click(const std::string& element);
  // Types `keys` into the element, as a user would, after focusing it; WebDriver's key codes
  // ("\uE00C" Escape, "\uE007" Enter) press those keys.
  std::expected<void, std::string> send_keys(const std::string& element, const std::string& keys);
  // The viewport as PNG bytes; waits two animation frames first so the picture is current.
  std::expected<std::vector<std::uint8_t>, std::string> screenshot();

  // One request: the reply's "value", or the error text.
  std::expected<boost::json::value, std::string> request(const std::string& method,
                                                         const std::string& path,
                                                         const boost::json::value& body,
                                                         std::chrono::milliseconds timeout = 30s);

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  std::string session_;
};

}  // namespace platform::shell::testsupport
