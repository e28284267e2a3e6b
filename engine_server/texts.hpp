// Fixed texts of the engine server.
#pragma once

#include <string_view>

namespace engine_server::texts {

// Square brackets mark what may be left out; the round ones ask for one of the two key arguments.
inline constexpr std::string_view kUsage =
    "usage: llama-server --host ADDRESS --port N -m MODEL [-c CTX] [--no-webui] "
    "(--api-key KEY | --api-key-fd FD) [-t THREADS] [-ngl LAYERS]";

// Refused command lines: needs a value, invalid value, unknown, required, key unreadable.
inline constexpr std::string_view kArgNeedsValue = "{} needs a value";
// The placeholder takes the argument's name, as in "--port: invalid value".
inline constexpr std::string_view kArgInvalidValue = "{}: invalid value";
inline constexpr std::string_view kArgUnknown = "unknown argument {}";
inline constexpr std::string_view kArgRequired = "{} is required";
// Two slots, the source of the key first and the reason second.
inline constexpr std::string_view kArgKeyUnreadable = "{}: {}";
inline constexpr std::string_view kKeyTooLong = "key too long";
// Worded to fit the slot of kArgRequired: "--api-key or --api-key-fd is required".
inline constexpr std::string_view kApiKeyChoice = "--api-key or --api-key-fd";

// The device listing.
inline constexpr std::string_view kListDevices = "--list-devices";
// Carries its own line end, as kDeviceLine does, so the device lines can follow directly.
inline constexpr std::string_view kDevicesHeader = "Available devices:\n";
inline constexpr std::string_view kNoDeviceRegistry = "the engine library has no device registry";
// One device: name, description, total and free memory.
inline constexpr std::string_view kDeviceLine = "  {}: {} ({} MiB, {} MiB free)\n";

// Start-up.
inline constexpr std::string_view kFailed = "llama-server: {}\n";
inline constexpr std::string_view kNoBundleDir = "cannot find the bundle directory: {}";
inline constexpr std::string_view kNotAnAddress = "--host {}: not an IP address";
// Address, port and reason in that order. The address gets no brackets, so ::1 and 8080 read as
// "listen on ::1:8080: ...".
inline constexpr std::string_view kListenFailed = "listen on {}:{}: {}";
inline constexpr std::string_view kLibraryVersion = "0.9.0-dev";
// The expected version comes first, the found one second. With kLibraryVersion and kNoVersion it
// begins "engine library version 0.9.0-dev expected, found none".
inline constexpr std::string_view kWrongVersion =
    "engine library version {} expected, found {}: its record layouts are not known here";
inline constexpr std::string_view kNoVersion = "none";
inline constexpr std::string_view kAbiRefused = "engine library refused: {}";
// A failure, then the library's own error lines.
inline constexpr std::string_view kWithLog = "{}: {}";
// An error shown as a lower part said it, or as put together from kWithLog.
inline constexpr std::string_view kShown = "{}";
inline constexpr std::string_view kContextFailed = "context creation failed";
// Four slots in two pairs, each the requested value and then the one read back: n_ctx 4096 as
// 2048, n_batch 512 as 512. Swapping a pair would turn the message's meaning round.
inline constexpr std::string_view kContextMismatch =
    "engine library refused: context reads back n_ctx {} as {}, n_batch {} as {}";

// Error codes of replies, and their messages.
inline constexpr std::string_view kCodeUnauthorized = "invalid_api_key";
inline constexpr std::string_view kUnauthorized = "Invalid API Key";
inline constexpr std::string_view kCodeLoading = "loading_model";
inline constexpr std::string_view kLoading = "Loading model";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kNotFound = "File Not Found";
inline constexpr std::string_view kCodeMethod = "method_not_allowed";
inline constexpr std::string_view kMethod = "Method Not Allowed";
// The message for this code is kInvalidJson further down, which has a slot for the detail.
inline constexpr std::string_view kCodeInvalidJson = "invalid_json";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeInvalidToken = "invalid_token";
// The offending id comes first, then the vocabulary's size. Ids count from 0, so with 32000 tokens
// the last one inside is 31999.
inline constexpr std::string_view kInvalidToken =
    "token id {} is outside the vocabulary of {} tokens";
inline constexpr std::string_view kCodePromptLength = "prompt_too_long";
// The prompt's length comes first, then the context size. Both limits are inclusive: with a
// context of 4096, a prompt of 4096 tokens is within the stated range and one of 4097 is not.
inline constexpr std::string_view kPromptLength =
    "the prompt holds {} tokens; it must hold between 1 and the context size {}";
inline constexpr std::string_view kCodeDecodeFailed = "decode_failed";
inline constexpr std::string_view kDecodeFailed = "the engine failed to decode the batch";
inline constexpr std::string_view kCodeSamplerFailed = "sampler_failed";
inline constexpr std::string_view kCodeBodyTooLarge = "body_too_large";
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// Refused request bodies: the member at fault and what it must be.
inline constexpr std::string_view kInvalidJson = "invalid JSON: {}";
inline constexpr std::string_view kNotAnObject = "the request body must be a JSON object";
// The quotes belong to the text, so the member's name is passed bare.
inline constexpr std::string_view kNotTokenList = "\"{}\" must be an array of token ids";
// The second slot takes one of the phrases below, which bring their own article: "stream" must be
// a boolean.
inline constexpr std::string_view kMustBe = "\"{}\" must be {}";
inline constexpr std::string_view kAnInteger = "an integer";
inline constexpr std::string_view kABoolean = "a boolean";
inline constexpr std::string_view kANumber = "a number";
inline constexpr std::string_view kAString = "a string";

}  // namespace engine_server::texts
