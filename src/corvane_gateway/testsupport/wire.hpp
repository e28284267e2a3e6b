// Reading replies off a socket exactly as sent, for tests that check the wire form.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane_gateway::testing {

// One HTTP reply. `chunks` keeps the data of each chunk as it was framed, without the final empty
// one, so a test can check how the body was split; it stays empty for a reply with Content-Length.
struct Reply {
  std::string head;  // status line and headers
  std::string body;  // de-chunked when chunked
  bool chunked = false;
  std::vector<std::string> chunks;

  std::string status_line() const { return head.substr(0, head.find("\r\n")); }
  std::optional<std::string> header(std::string name) const {
    std::string lower_head;
    for (char c : head)
      lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching from the preceding line break keeps the name from being found inside a value or a
    // longer header name. The search runs on the lowercased copy, but the value is cut from `head`
    // at the same offset and keeps its case.
    const auto at = lower_head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Reads one reply from a blocking socket, following its framing exactly.
inline Reply read_reply(boost::asio::ip::tcp::socket& s, std::string& buf) {
  const auto fill = [&] {
    char tmp[4096];
    boost::system::error_code ec;
    const auto n = s.read_some(boost::asio::buffer(tmp), ec);
    if (ec) throw std::runtime_error("connection ended: " + ec.message());
    buf.append(tmp, n);
  };
  while (buf.find("\r\n\r\n") == std::string::npos) fill();
  Reply r;
  const auto end = buf.find("\r\n\r\n");
  // Keeps the line break of the last header, which header() needs to find where that value ends.
  r.head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  if (r.header("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      while (buf.find("\r\n") == std::string::npos) fill();
      const auto line_end = buf.find("\r\n");
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. The line break after the data is waited
      // for and checked as well.
      const auto size = std::stoul(buf.substr(0, line_end), nullptr, 16);
      while (buf.size() < line_end + 2 + size + 2) fill();
      if (buf.substr(line_end + 2 + size, 2) != "\r\n") throw std::runtime_error("bad chunk end");
      std::string data = buf.substr(line_end + 2, size);
      buf.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
      r.body += data;
      r.chunks.push_back(std::move(data));
    }
  } else if (auto len = r.header("Content-Length")) {
    const auto n = std::stoul(*len);
    while (buf.size() < n) fill();
    r.body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return r;
}

// Runs a shell command and returns what it printed; `status` gets its exit status.
inline std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  // Only standard output is captured; a command whose error output matters has to redirect it.
  FILE* p = popen(cmd.c_str(), "r");
  char tmp[4096];
  std::size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, p)) > 0) out.append(tmp, n);
  *status = pclose(p);
  return out;
}

}  // namespace corvane_gateway::testing
