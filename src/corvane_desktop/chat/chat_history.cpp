/*
 * Keeps a chat history within its size limit and turns it into the messages of a request.
 * append_user_turn applies the limit, and add_finished_turn builds on it when a turn ends.
 * chat_request_log works on a copy and decides from the last user message whether to add the
 * language hint: the text must be mostly ASCII and, once lower-cased, contain one of the marker
 * strings.
 */
#include "corvane_desktop/chat/chat_history.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <boost/json/object.hpp>
#include <memory>

#include "corvane_desktop/chat/chat_texts.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_desktop::chat {

namespace utf8 = platform::codec::utf8;

namespace {

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_ascii_alphanumeric(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// At least nine tenths of the letters and digits are ASCII, and there is one at least.
bool mostly_ascii(std::string_view text) {
  std::size_t all = 0;
  std::size_t ascii = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = utf8::step(text, pos);
    pos += step.length;
    // Bytes that are not valid UTF-8, spaces and punctuation count on neither side.
    if (!step.valid || !is_alphanumeric(step.code_point)) continue;
    ++all;
    if (is_ascii_alphanumeric(step.code_point)) ++ascii;
  }
  // Whole-number form of nine tenths: 9 of 10 passes (90 >= 90), 8 of 9 does not (80 < 81).
  // Without the first test, a text with no letters would pass as 0 >= 0.
  return all > 0 && 10 * ascii >= 9 * all;
}

// Full Unicode lower-casing of a UTF-8 text (root locale).
std::string lowercase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // Lower-casing can lengthen a text, hence the spare 16 bytes.
  std::string out(text.size() + 16, '\0');
  if (U_SUCCESS(status)) {
    // If the buffer is too small, ICU returns the length it needs, and the second attempt runs
    // with exactly that.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // ICU calls do nothing when entered with a failure status, so it is cleared before each
      // attempt.
      status = U_ZERO_ERROR;
      const auto written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                text.data(), static_cast<int32_t>(text.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(written), '\0');
        continue;
      }
      if (U_SUCCESS(status)) {
        out.resize(static_cast<std::size_t>(written));
        return out;
      }
      break;
    }
  }
  // ICU refused the text: ASCII lower-casing still finds every marker.
  out.assign(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool reads_as_english(std::string_view content) {
  if (!mostly_ascii(content)) return false;
  const auto lower = lowercase(content);
  for (const auto marker : texts::kEnglishMarkers) {
    // A plain substring search, with no check for word boundaries.
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void append_user_turn(std::vector<ChatTurn>& history, std::string message) {
  history.push_back(ChatTurn{std::string(texts::kRoleUser), std::move(message)});
  // A stored history of 21 turns, answer included, becomes 22 here and loses its two oldest.
  if (history.size() > kRequestTurns) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kRequestTurns));
  }
}

void add_finished_turn(std::vector<ChatTurn>& stored, ChatTurn user,
                       std::optional<std::string> answer) {
  append_user_turn(stored, std::move(user.content));
  // Added after the trim, so the history can reach kRequestTurns + 1.
  if (answer) stored.push_back(ChatTurn{std::string(texts::kRoleAssistant), std::move(*answer)});
}

std::vector<corvane_gateway::NormalizedMessage> chat_request_log(const std::vector<ChatTurn>& history) {
  // The hint goes into this copy only; the history passed in stays as the user wrote it.
  std::vector<corvane_gateway::NormalizedMessage> messages(history.begin(), history.end());
  if (!messages.empty()) {
    auto& last = messages.back();
    if (last.role == texts::kRoleUser && !last.content.empty() && reads_as_english(last.content)) {
      last.content += texts::kEnglishHint;
    }
  }
  return messages;
}

}  // namespace corvane_desktop::chat
