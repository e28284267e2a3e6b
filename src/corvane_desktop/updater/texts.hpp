/*
 * Supplies the updater's wording as compile-time string views. Texts with {} are fmt patterns, so
 * the number and order of their braces must fit the arguments at the place of use; the double
 * braces in the endpoint path are instead placeholders that fill_endpoint replaces. The texts
 * nest: a signature or manifest detail fills a plug-in error, whose shortened form becomes the
 * reason in a status line. Tests compare some of them word for word.
 */
#pragma once
// The self-updater's texts: the status lines and phases, the reasons, the telemetry, the
// plug-in's errors, the signature and manifest checks, and the version texts.

#include <array>
#include <string_view>

#include "corvane_desktop/common/texts.hpp"

namespace corvane_desktop::updater::texts {

using namespace corvane_desktop::common::texts;

// A version text that is no semantic version; each embeds the text as given.
inline constexpr std::string_view kVersionEmptyBuild = "empty build metadata in {}";
inline constexpr std::string_view kVersionEmptyPreRelease = "empty pre-release in {}";
inline constexpr std::string_view kVersionNotSemantic = "not a semantic version: {}";

// ---- the update endpoint under the default hub
inline constexpr std::string_view kUpdaterEndpointPath =
    "/downloads/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// ---- the self-updater: status lines and phases
inline constexpr std::string_view kUpdLineDisabled = "updates: off (CVP_NO_AUTOUPDATE)";
inline constexpr std::string_view kUpdLineIdle = "update: not checked yet";
inline constexpr std::string_view kUpdLineChecking = "checking for update\u2026";
inline constexpr std::string_view kUpdLineUpToDate = "up to date";
inline constexpr std::string_view kUpdLineAvailable = "update available \u2192 v{}";
// Takes the version, then the percentage, and is used when the server announced a size other than
// zero.
inline constexpr std::string_view kUpdLinePercent = "downloading v{}\u2026 {}%";
// The fallback without a known size. It counts whole millions of bytes, rounded down, so 3,900,000
// bytes show as 3 MB.
inline constexpr std::string_view kUpdLineMegabytes = "downloading v{}\u2026 {} MB";
inline constexpr std::string_view kUpdLineReady = "v{} ready, restarting\u2026";
inline constexpr std::string_view kUpdLineCheckFailed = "update check failed \u2014 {}";
inline constexpr std::string_view kUpdLineInstallFailed =
    "update failed \u2014 this version keeps running ({})";
// Takes received and total in millions of bytes: 1,500,000 of 12,000,000 gives "1.5 / 12.0 MB".
inline constexpr std::string_view kUpdProgressOfTotal = "{:.1f} / {:.1f} MB";
inline constexpr std::string_view kUpdProgress = "{:.1f} MB";
// phase() indexes this list with the status variant's index, so the order here must follow the
// order of the variant's alternatives.
inline constexpr std::array<std::string_view, 9> kUpdPhases = {
    "idle", "disabled", "checking", "up_to_date", "available",
    "downloading", "ready", "check_failed", "install_failed"};
// An environment variable. Updates are off when its value is exactly "1".
inline constexpr std::string_view kUpdSwitch = "CVP_NO_AUTOUPDATE";

// ---- the self-updater: reasons
inline constexpr std::string_view kUpdDownloadFailed = "download: {}";
inline constexpr std::string_view kUpdDownloadTimeout = "download timeout";
// Takes the cap in MiB, which is why cap_exceeded shifts the byte count right by 20.
inline constexpr std::string_view kUpdCapExceeded = "download exceeded the {} MiB cap";
// Wraps the cap text with the byte count for the log line; the status shows the cap text alone.
inline constexpr std::string_view kUpdCapDetail = "{} ({} bytes received)";
inline constexpr std::string_view kUpdUnavailable = "updater unavailable: {}";
// Marks failures of the install step. Download failures reach the same status with their own text,
// without this prefix.
inline constexpr std::string_view kUpdInstallFailed = "install: {}";

// ---- the self-updater: telemetry
inline constexpr std::string_view kUpdEventUnavailable = "updater.unavailable";
// Logged for each outcome of a check, told apart by the "result" field: failed, up_to_date or
// available.
inline constexpr std::string_view kUpdEventCheck = "updater.check";
// Logged when a download fails; a completed one shows through the install event that follows.
inline constexpr std::string_view kUpdEventDownload = "updater.download";
inline constexpr std::string_view kUpdEventInstall = "updater.install";

// ---- the self-update plug-in's errors
inline constexpr std::string_view kSuNotRegistered = "the self-update plug-in is not registered";
inline constexpr std::string_view kSuNoKey = "no update signing key is configured in this build";
inline constexpr std::string_view kSuBadKey = "the configured update signing key is invalid: {}";
inline constexpr std::string_view kSuBadEndpoint = "the update endpoint is invalid: {}";
inline constexpr std::string_view kSuRequest = "update request failed: {}";
// Has no braces, in keeping with Kind::Status being absent from the plug-in's detail kinds.
inline constexpr std::string_view kSuStatus =
    "update endpoint did not respond with a successful status code";
inline constexpr std::string_view kSuManifest = "the update manifest is invalid: {}";
inline constexpr std::string_view kSuNoUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSuNoSignature =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kSuPackageStatus = "the package server answered with status {}";
inline constexpr std::string_view kSuPackageIo = "the package could not be stored: {}";
inline constexpr std::string_view kSuSignature = "the package signature was refused: {}";
inline constexpr std::string_view kSuInstall = "the new program could not be put in place: {}";
// Completes kSuBadEndpoint: "the update endpoint is invalid: none configured".
inline constexpr std::string_view kSuNoEndpoint = "none configured";
// Completes kSuInstall, although updater() already reports it before anything is fetched.
inline constexpr std::string_view kSuNoProgram = "the program file is unknown";

// minisign signature checks (the detail of kSuSignature and kSuBadKey)
inline constexpr std::string_view kMsNotBase64 = "not base64";
inline constexpr std::string_view kMsKeyForm = "not a minisign public key";
inline constexpr std::string_view kMsSignatureForm = "not a minisign signature";
inline constexpr std::string_view kMsAlgorithm = "unsupported signature algorithm";
inline constexpr std::string_view kMsKeyId = "signed with another key";
inline constexpr std::string_view kMsInvalid = "signature does not match the package";
inline constexpr std::string_view kMsGlobalInvalid = "the trusted comment's signature does not match";
inline constexpr std::string_view kMsUntrustedPrefix = "untrusted comment: ";
// These words also end the untrusted prefix, so a search has to be tied to the start of a line to
// tell the two apart.
inline constexpr std::string_view kMsTrustedPrefix = "trusted comment: ";

// manifest problems (the detail of kSuManifest)
inline constexpr std::string_view kMfNotObject = "not a JSON object";
// Covers a version that is absent, not a string or not parsable.
inline constexpr std::string_view kMfVersion = "`version` is missing or not a semantic version";

// The supervisor's name in "task.failed" lines.
inline constexpr std::string_view kTaskSupervisor = "updater supervisor";

}  // namespace corvane_desktop::updater::texts
