/*
 * Answers a chat message with fixed explanations for the status words it mentions. The message is
 * decoded as UTF-8, folded to lower case and split into words, and each table row whose label
 * equals one of those words is returned as a pointer into the constant table. Because the table
 * drives the search, the order and repetition of words in the message have no effect on the
 * result. The table is the only shared state and is not written to, so a lookup depends on nothing
 * but its message and needs no earlier call.
 */
#include "corvane_node/advisory/help.hpp"

#include <algorithm>
#include <string>

#include "platform/codec/utf8.hpp"

namespace corvane_node::advisory {

// In the order of every answer: the family tier's off reasons, the resource governor's verdicts
// and knowledge gap, the family engage labels of a chat turn, the pairing probe's verdicts and
// session refusals, the model fit labels and the assistant's own gap words.
const std::array<HelpEntry, kHelpRows> HELP_TABLE = {{
    // Why the family tier is off.
    {"family_prompt_unpinned",
     "The family tier needs a pinned family prompt before it can verify drafts for peers, and none "
     "is pinned yet. Hosting still serves plain chat; restarting hosting pins the prompt again."},
    {"engine_bridge_failed",
     "The in-process verify engine could not be loaded for the hosted model, so the family tier "
     "stays off. Hosting keeps serving plain chat; restart hosting to try again."},
    {"engine_bridge_not_compiled",
     "This build of the program has no in-process verify engine, so the family tier cannot run "
     "here. Plain hosting and chat are unaffected."},
    {"verifier_identity_unavailable",
     "The node's verifier identity is not available, so it cannot sign family verify sessions. "
     "Plain hosting still works; restarting hosting loads the identity again."},
    {"pairing_disabled",
     "Family pairing is switched off in Settings, so this node neither verifies drafts for peers "
     "nor asks them to verify its own. Turn pairing on to join the family tier."},
    {"listener_bind_failed",
     "The peer listener could not bind a network port, so no peer can reach this node for family "
     "verification. Check that the machine has a usable network interface, then restart hosting."},
    {"resource_ceiling",
     "The resource governor refused to start the family verify engine because its projected "
     "memory would break the enforced 70% system-RAM ceiling. This machine keeps serving the model "
     "it already hosts; the family tier stays off."},
    // What the resource governor decided, and what it cannot know.
    {"ram_ceiling",
     "The projected memory (weights + runtime) exceeds 70% of total system RAM \u2014 the enforced "
     "coexistence ceiling. The governor refuses the admission; a smaller model or quantization "
     "fits."},
    {"vram_ceiling",
     "The projected GPU memory exceeds 70% of the card's total VRAM, so the governor refuses to "
     "place another model copy there. A smaller model or quantization may fit."},
    {"ram_unobservable",
     "The system's memory figures could not be read, so the governor cannot prove the 70% RAM "
     "ceiling holds and refuses the admission rather than guess."},
    {"vram_unobservable",
     "The GPU's memory use could not be read, so the governor cannot prove the 70% VRAM ceiling "
     "holds and refuses to place a model copy on the GPU."},
    {"vram_total_unknown",
     "The GPU's total memory is not known, so no VRAM ceiling can be computed and the governor "
     "does not place a model copy on the GPU."},
    {"weights_not_positive",
     "The model's weight size came out as zero or less, which cannot be a real model, so the "
     "governor refuses the admission. Re-downloading the model usually fixes this."},
    {"kv_unmodeled",
     "KV-cache overhead is not yet modelable before the engine is constructed, so the projection "
     "carries this gap explicitly: the 70% ceiling is enforced on what IS known, with headroom for "
     "the unknown part."},
    {"not_enforced_arm_failed",
     "The resource governor could not arm its checks on this machine, so the memory ceiling was "
     "not enforced for this admission. The model ran anyway; watch the resource meters."},
    {"not_enforced_unsupported_platform",
     "The resource governor does not support this platform, so no memory ceiling is enforced "
     "here. The model runs without that safety net; watch the resource meters."},
    // Why a chat turn did or did not take the family path.
    {"capability_unknown",
     "It is not yet known whether the peer's engine can verify drafts, so this turn did not use "
     "the family path. It answered normally."},
    {"capability_false",
     "The peer's engine cannot verify drafts, so this turn did not use the family path. It "
     "answered normally."},
    {"backend_mismatch",
     "The peer runs a different engine backend than this node, so their drafts and verdicts would "
     "not agree token for token. The turn answered without the family path."},
    {"gate_unmeasured",
     "There are not yet enough measurements to show that the family path is faster for this "
     "model, so the turn did not take it. It answered normally."},
    {"gate_no_win",
     "The measurements show no speed gain from the family path for this model, so the turn did "
     "not take it. It answered normally."},
    {"blocked_content_contract",
     "The content carriage setting does not allow this turn's text to be shared with a verifying "
     "peer, so the family path was not used. Change the content carriage in Settings to allow it."},
    {"gate_misconfigured",
     "The family path's gate settings are not valid, so the turn did not take it. It answered "
     "normally; check the execution preset in Settings."},
    {"elected_fell_back",
     "The turn chose the family path, but it could not finish there, so the answer came from the "
     "normal road instead. Nothing was lost."},
    // What a pairing probe found, and why a family session did not open.
    {"pairing_confirmed",
     "The pairing probe reached a same-model host and both sides agree on the pinned family "
     "prompt: family verification can work between you."},
    {"pin_mismatch",
     "The probed host pins a different family prompt than this node, so their verification "
     "would not match. Both sides need the same model build; restarting hosting re-pins the "
     "prompt."},
    {"open_refused",
     "The probed host refused to open a family verify session. It may be busy or have pairing "
     "turned off; try again later or with another host."},
    {"peer_rejected",
     "The probed host rejected this node's session offer, for example because of its limits or "
     "its own checks. Try again later or with another host."},
    {"verifier_ineligible",
     "The probed host holds no valid lease to verify for this model, so it cannot take part in "
     "the family tier right now."},
    {"invalid_accept",
     "The probed host answered the session offer with an acceptance that failed this node's "
     "checks, so the session was not used."},
    {"protocol",
     "The session with the probed host broke off because a message did not follow the verify "
     "protocol. Try again; if it persists, the host may run another program version."},
    {"misconfigured",
     "This node's family settings are not complete enough to open a verify session, for example "
     "without a hosted model or a pinned prompt. Start hosting and try again."},
    // What a model's fit label means.
    {"gpu_full",
     "The weights fit free VRAM with headroom, so the whole model offloads to the GPU \u2014 the "
     "best experience this machine can offer for that model."},
    {"gpu_partial",
     "Some layers fit in VRAM and the rest stay in system RAM (partial offload). Faster than "
     "CPU-only, slower than a full fit; a smaller quantization may fully fit."},
    {"ram_only",
     "No usable GPU (or none detected), so the model runs on the CPU. The responsive zone for CPU "
     "decode is around 8 GB of weights; giant dense models run but are not recommendation "
     "material."},
    // Why the assistant did not answer.
    {"disabled",
     "The model-backed assistant is switched off (its master switch in advisory.json or the "
     "Settings toggle). Built-in help still works and the deterministic recommendation is always "
     "live."},
    {"not_hosting",
     "The assistant answers with the model THIS machine hosts \u2014 start hosting a model and the "
     "assistant rides it; until then built-in help serves. A hosted local model is your own "
     "engine; a hosted cloud profile is asked only once you allow it under Settings \u2192 "
     "Assistant."},
    {"no_config",
     "The advisory configuration file (advisory.json) is present but unparseable, so the "
     "assistant stays on the built-in floor rather than guess caps. Fix or remove the file."},
    {"cap_reached",
     "The daily call cap (300 by default) or the conversation turn cap (40) is spent. The caps are "
     "the contract; the counters reset with the UTC day, a 15-minute idle, or 'reset'."},
    {"rate_limited",
     "The hourly burst bound (60 calls per UTC hour) is spent. Wait for the hour to roll over; the "
     "next user turn retries."},
    {"empty_after_redaction",
     "Nothing survived the egress gate for this turn (the text was empty or entirely redactable "
     "material). Nothing was sent; rephrase and retry."},
    {"timeout",
     "The local engine did not answer within the deadline. The turn failed honestly; the next "
     "user turn retries."},
    {"http_error",
     "The local gateway answered with a transport or HTTP error (for example the engine failing "
     "mid-turn). Restart hosting if it persists; the next user turn retries."},
    {"response_oversized",
     "The engine's reply exceeded the 64 KiB response cap and was discarded whole."},
    {"schema",
     "The model's reply did not match the assistant response schema (or did not echo this "
     "conversation), so it was discarded whole \u2014 never partially trusted. Small local models "
     "miss the JSON shape sometimes; rephrase and retry."},
    {"request_oversized",
     "The request body exceeded the 48 KiB cap even with no history. Nothing was sent; shorten the "
     "question."},
    {"late",
     "A late engine response arrived after its turn had already timed out; it was discarded."},
    {"cloud_not_allowed",
     "The hosted profile is a cloud provider's API, so a model-backed turn would send your "
     "question and this machine's setup facts to that provider. Nothing is sent until you allow "
     "it under Settings \u2192 Assistant; until then built-in help serves."},
}};

namespace {

// Accepts the alphabet the labels are written in, plus upper-case letters, which the caller folds
// afterwards. A hyphen or full stop is outside it, so "gpu-full" splits into "gpu" and "full" and
// matches no row, while "gpu_full" stays one word. The plain range comparisons do not depend on
// the process locale, and a negative char simply fails them.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The message's words after full lower-casing. Only two characters outside ASCII lower-case to
// ASCII letters: U+0130 (to "i" and a combining dot, which separates) and the Kelvin sign (to
// "k"); every other character outside ASCII separates words.
std::vector<std::string> words_of(std::string_view message) {
  namespace utf8 = platform::codec::utf8;
  // Keeps the words in message order with repeats included; the lookup only asks whether a label
  // is present, so neither matters there.
  std::vector<std::string> words;
  std::string word;
  // Closes the current word, if there is one. The empty check lets a run of separators such as ",
  // " pass without adding empty strings, and lets a message of punctuation alone give no words.
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string is valid but its content is unspecified, so it must be cleared before
    // the next letters are appended to it.
    word.clear();
  };
  // The position advances inside the body by the length of the decoded step, not by one byte, so a
  // character of several bytes is looked at once. The loop can end only if each step reports a
  // length of at least one.
  for (std::size_t pos = 0; pos < message.size();) {
    const auto s = utf8::step(message, pos);
    pos += s.length;
    // A malformed sequence is treated as U+FFFD. That is neither a word character nor one of the
    // two special letters below, so it reaches the last branch and separates words: "protocol"
    // followed by the stray byte 0xFF still gives "protocol".
    const char32_t cp = s.valid ? s.code_point : U'\uFFFD';
    // The test against 0x80 has to come before the cast. Narrowing first would drop the high bits,
    // and U+0161, for example, would become 0x61 and pass for the letter "a".
    if (cp < 0x80 && is_word_byte(static_cast<char>(cp))) {
      const char c = static_cast<char>(cp);
      // Folds only the upper-case letters: "C" is 67, and 67 - 65 + 97 is 99, which is "c".
      // Digits, underscores and lower-case letters go through unchanged, so "CAP_REACHED" becomes
      // "cap_reached".
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (cp == U'\u0130') {
      word += 'i';
      end_word();
    } else if (cp == U'\u212A') {
      // The word stays open after this letter, unlike in the branch above, so the Kelvin sign
      // followed by "v_unmodeled" forms the single word "kv_unmodeled" and finds its row.
      word += 'k';
    } else {
      end_word();
    }
  }
  // The last word has no separator behind it. Without this call a message ending in a label, such
  // as "why timeout", would lose that label.
  end_word();
  return words;
}

}  // namespace

// The result holds pointers to rows of the static table, so nothing is copied, the caller must not
// free them, and they do not depend on the message staying alive. An empty message, or one that
// names no label, gives an empty vector and not an error.
std::vector<const HelpEntry*> static_help_lookup(std::string_view message) {
  // The message is split once, ahead of the loop, so the decoding work is not repeated for each
  // row.
  const auto words = words_of(message);
  std::vector<const HelpEntry*> rows;
  // Looping over the rows outside and the words inside is what gives table order and at most one
  // hit per row: "schema timeout schema" returns the rows for "timeout" and "schema", in that
  // order. Swapping the loops would return message order with repeats. The entry must also stay a
  // reference, because its address is stored and a copy would be gone after the iteration.
  for (const auto& entry : HELP_TABLE) {
    // The whole word has to equal the label, so "gpu_fullest" and "xgpu_full" do not match
    // "gpu_full". The labels are compared as they stand, which works only while they are lower
    // case like the words; a label with a capital letter or a hyphen could not be found.
    if (std::find(words.begin(), words.end(), entry.label) != words.end()) rows.push_back(&entry);
  }
  return rows;
}

}  // namespace corvane_node::advisory
