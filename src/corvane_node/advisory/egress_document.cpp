// The embedded egress vocabulary document. The program reads only the allowlist parts of it;
// the prose members record the design in words.

#include "corvane_node/advisory/egress.hpp"

namespace corvane_node::advisory {

namespace {

// Member names here must match the field name tables in egress.cpp exactly. Losing a required one,
// such as "plane_telemetry_events", makes the first vocabulary() call abort, while an unknown one
// is skipped. Inside the raw literal, quotes and backslashes stand for themselves, and the text
// must not contain the closing delimiter. A name after "enum:" or "vocab_count_map:" has to be a
// key under "vocabularies"; otherwise vocab_contains is false for every word of that field. Adding
// or removing a vocabulary, word, context field or event also changes the counts pinned in
// egress_test.cpp.
constexpr std::string_view kEgressDocument = R"doc({
  "schema": "advisory-egress/1",
  "frozen_by": "ADR-033 (egress allowlist), revision 2. This artifact changes only by amending that decision. The assistant-leg amendment added assistant_context_block, plane_enum, the two assistant telemetry event names and the assistant context vocabularies.",
  "contract": {
    "one_gate": "Every field leaving the process for the advisory endpoint passes this value-typed allowlist (the content gate), then the shipped corvane-telemetry Redactor as a secondary scrub net. A field failing the allowlist is dropped and counted, never sent.",
    "value_types": {
      "integer": "64-bit signed integer, JSON number without fraction",
      "boolean": "JSON true/false",
      "timestamp_utc": "ISO-8601 UTC timestamp string (RFC 3339, Z)",
      "enum": "string VALUE-matched against a frozen vocabulary named in this artifact",
      "peer_ref_16hex": "exactly 16 lowercase hex chars: the first 16 hex of SHA-256 over the full base58btc PeerId string (ADR-033 RC-1; the raw base58 PeerId is never emitted)",
      "profile_ref_16hex": "exactly 16 lowercase hex chars: the 16 hex following the cvp1: prefix of a ModelProfileId"
    },
    "zero_surviving_fields": "a request with zero surviving fields is not sent (gap empty_after_redaction)",
    "choke_point": "exactly one function constructs the request body; before CALL the final serialized body is re-parsed, every value must re-match this allowlist, and the bytes must pass scrub_content unchanged — any failure is gap empty_after_redaction and nothing is sent (ADR-033 RC-3)",
    "history": "An earlier digest plane that called a cloud provider with its own key was removed in favour of the user's own hosted model; the context-block gate is now the whole gate, and advisory_gap is the twelve-word set."
  },
  "vocabularies": {
    "cvp_v1_section_6_5_error_registry": {
      "values": [
        "handshake_failed",
        "incompatible_protocol",
        "profile_mismatch",
        "invalid_token",
        "expired_token",
        "revoked_token",
        "replayed_request",
        "overloaded",
        "deadline_exceeded",
        "payload_too_large",
        "runtime_error",
        "cancelled_by_peer",
        "interrupted",
        "invalid_lease",
        "bad_frame",
        "executor_error"
      ],
      "copied_from": "the peer protocol's error registry (cvp/1 section 6.5), copied here rather than referenced so the allowlist cannot drift with it"
    },
    "finish_reason": {
      "values": [
        "stop",
        "length",
        "cancelled",
        "error"
      ],
      "copied_from": "the peer protocol's finish reasons"
    },
    "served_by": {
      "values": [
        "local",
        "swarm",
        "failed"
      ],
      "copied_from": "the chat reply's provenance labels"
    },
    "divergence_verdict": {
      "values": [
        "match",
        "divergence"
      ],
      "copied_from": "the cooperative audit's verdicts"
    },
    "cancel_round_reason": {
      "values": [
        "parent_mismatch",
        "round_mismatch",
        "commit_mismatch"
      ],
      "copied_from": "the verify-drafts round cancel reasons"
    },
    "advisory_gap": {
      "values": [
        "disabled",
        "not_hosting",
        "no_config",
        "cap_reached",
        "empty_after_redaction",
        "timeout",
        "http_error",
        "response_oversized",
        "schema",
        "late",
        "rate_limited",
        "request_oversized"
      ],
      "copied_from": "the setup assistant's gap words"
    },
    "suggestion_type": {
      "values": [
        "triage_summary",
        "tuning_hint",
        "catalog_note",
        "digest"
      ],
      "copied_from": "the setup assistant's suggestion classes"
    },
    "confidence": {
      "values": [
        "low",
        "medium",
        "high"
      ],
      "copied_from": "the setup assistant's suggestion confidence levels"
    },
    "serving_session_ended_code": {
      "values": [
        "recv",
        "invalid_lease",
        "handshake_failed",
        "incompatible_protocol",
        "profile_mismatch",
        "invalid_token",
        "expired_token",
        "revoked_token",
        "replayed_request",
        "overloaded",
        "deadline_exceeded",
        "payload_too_large",
        "runtime_error",
        "cancelled_by_peer",
        "interrupted",
        "bad_frame",
        "executor_error"
      ],
      "rule": "match the prefix before the first ':' against this frozen code set; no match => drop and count"
    },
    "family_state": {
      "values": [
        "on",
        "off"
      ],
      "copied_from": "the desktop family status state"
    },
    "family_off_reason": {
      "values": [
        "family_prompt_unpinned",
        "engine_bridge_failed",
        "engine_bridge_not_compiled",
        "verifier_identity_unavailable",
        "pairing_disabled",
        "listener_bind_failed",
        "resource_ceiling"
      ],
      "copied_from": "the desktop family status off reasons; each word must keep a built-in help entry"
    },
    "family_engage_label": {
      "values": [
        "capability_unknown",
        "capability_false",
        "backend_mismatch",
        "gate_unmeasured",
        "gate_no_win",
        "blocked_content_contract",
        "gate_misconfigured",
        "elected_fell_back"
      ],
      "copied_from": "the family engage reason ladder and its fell-back label"
    },
    "governor_verdict": {
      "values": [
        "ram_ceiling",
        "vram_ceiling",
        "ram_unobservable",
        "vram_unobservable",
        "vram_total_unknown",
        "weights_not_positive"
      ],
      "copied_from": "the resource governor's degrade reasons"
    },
    "governor_gap": {
      "values": [
        "kv_unmodeled"
      ],
      "copied_from": "the resource governor's knowledge gaps"
    },
    "family_probe_verdict": {
      "values": [
        "pairing_confirmed",
        "pin_mismatch"
      ],
      "copied_from": "the pairing probe's verdicts"
    },
    "hosting_listener_state": {
      "values": [
        "bound",
        "none"
      ],
      "copied_from": "whether a peer listener is bound"
    },
    "engine_backend": {
      "values": [
        "cpu",
        "vulkan"
      ],
      "copied_from": "the engine backend labels"
    },
    "capacity_class": {
      "values": [
        "cpu",
        "gpu_entry",
        "gpu_mid",
        "gpu_high"
      ],
      "copied_from": "the hub's capacity classes"
    },
    "os_platform": {
      "values": [
        "windows",
        "macos",
        "linux"
      ],
      "copied_from": "the operating-system names of the shipped platforms"
    },
    "picker_fit": {
      "values": [
        "gpu_full",
        "gpu_partial",
        "ram_only"
      ],
      "copied_from": "the model picker's fit labels"
    }
  },
  "plane_enum": {
    "note": "Only the assistant plane remains; plane rows never feed an aggregation.",
    "values": [
      "assistant"
    ]
  },
  "assistant_context_block": {
    "note": "The context block of an assistant request: every field is value-typed against this table; there is no free-text type. The user's own words travel in the turn and history members, never here.",
    "value_types": {
      "integer": "64-bit signed integer, JSON number without fraction",
      "boolean": "JSON true/false",
      "enum": "string VALUE-matched against the frozen vocabulary named after the colon in the field's type",
      "display_name_string": "bounded string: max 128 chars, no control chars — the signed catalog/candidate display-name class (ADR-033 RC-11 owner-controlled strings)",
      "gpu_name_string": "bounded string: max 128 chars, no control chars — drawn from the engine's device-listing text",
      "version_string": "bounded string: max 32 chars, charset [A-Za-z0-9.+-]",
      "vocab_count_map": "object whose keys VALUE-match the frozen vocabulary named after the colon, values integers",
      "picker_row": "object with exactly the picker_row_fields keys, each value-typed per its declared type"
    },
    "fields": {
      "hw.logical_cpus": "integer",
      "hw.total_ram_mb": "integer",
      "hw.gpu.name": "gpu_name_string",
      "hw.gpu.vram_mb": "integer",
      "picker.rows": "picker_row[]",
      "family.state": "enum:family_state",
      "family.off_reason": "enum:family_off_reason",
      "family.engage_last": "enum:family_engage_label",
      "family.governor_verdict": "enum:governor_verdict",
      "family.governor_gap": "enum:governor_gap",
      "family.probe_verdict": "enum:family_probe_verdict",
      "hosting.on": "boolean",
      "hosting.listener": "enum:hosting_listener_state",
      "serving.backend": "enum:engine_backend",
      "capacity.class": "enum:capacity_class",
      "app.version": "version_string",
      "app.os": "enum:os_platform",
      "status.error_counts": "vocab_count_map:cvp_v1_section_6_5_error_registry",
      "status.finish_reason_counts": "vocab_count_map:finish_reason",
      "status.advisory_gap_counts": "vocab_count_map:advisory_gap"
    },
    "picker_row_fields": {
      "display_name": "display_name_string",
      "quant_method": "display_name_string",
      "quant_bits": "integer",
      "download_mb": "integer",
      "ram_mb_est": "integer",
      "fit": "enum:picker_fit",
      "recommended": "boolean",
      "census_peers": "integer"
    },
    "max_picker_rows": 8
  },
  "aggregation_event_allowlist": {
    "note": "Retired with the digest plane; kept empty.",
    "events": []
  },
  "plane_telemetry_events": [
    "assistant.turn.sent",
    "assistant.turn.gap"
  ],
  "emit_site_events": {
    "note": "Meant to be exhaustive over the telemetry events the node and desktop emit. Class is one of feeds_digest, excluded or plane_own. Changes only by a recorded design decision.",
    "events": {
      "assistant.turn.sent": "plane_own",
      "assistant.turn.gap": "plane_own",
      "serving.session_ended": "excluded",
      "serving.clamped": "excluded",
      "serving.refused": "excluded",
      "verifydrafts.verifier_divergence": "excluded",
      "engine.gpu_fallback": "excluded",
      "serving.stopped": "excluded",
      "verifydrafts.verify_ms_lie": "excluded",
      "verifydrafts.budget_refused": "excluded",
      "net.metrics.store_unavailable": "excluded",
      "net.metrics.invalid_key": "excluded",
      "net.metrics.persist_failed": "excluded",
      "store.opened": "excluded",
      "tracker.configured": "excluded",
      "gateway.failed": "excluded",
      "identity.loaded": "excluded",
      "identity.created": "excluded",
      "listener.error": "excluded",
      "listener.bound": "excluded",
      "family.pin": "excluded",
      "family.fallback": "excluded",
      "family.engine_ready": "excluded",
      "family.enabled": "excluded",
      "family.probe": "excluded",
      "family.engage": "excluded",
      "chat.cleared": "excluded",
      "chat.swarm.error": "excluded",
      "chat.swarm.fallback": "excluded",
      "chat.swarm.empty": "excluded",
      "lease.earn": "excluded",
      "sched.shadow.policy": "excluded",
      "sched.shadow.decision": "excluded",
      "sched.shadow.realized": "excluded",
      "catalog.error": "excluded",
      "census.error": "excluded",
      "chat.family_verified.completed": "excluded",
      "chat.family_verified.draft_failed": "excluded",
      "chat.family_verified.selfcheck_failed": "excluded",
      "chat.local.error": "excluded",
      "chat.swarm": "excluded",
      "chat.swarm.completed": "excluded",
      "engine.exited": "excluded",
      "engine.job_assign_failed": "excluded",
      "engine.restarting": "excluded",
      "engine.spawn_failed": "excluded",
      "engine.started": "excluded",
      "enroll.approved": "excluded",
      "enroll.error": "excluded",
      "enroll.pending": "excluded",
      "executor.decode_failed": "excluded",
      "family.probe.pairing": "excluded",
      "identity.ready": "excluded",
      "lease.earned": "excluded",
      "model.request": "excluded",
      "net.completion": "excluded",
      "net.failure": "excluded",
      "net.rtt": "excluded",
      "node.started": "excluded",
      "roster.error": "excluded",
      "runtime.mock_active": "excluded",
      "runtime.selected": "excluded",
      "runtime.unavailable": "excluded",
      "settings.content_carriage": "excluded",
      "settings.pairing": "excluded",
      "settings.preset": "excluded",
      "spec.engage": "excluded",
      "chat.composed.draft_failed": "excluded",
      "chat.composed.verify_failed": "excluded",
      "serving.accepted_after_wait": "excluded",
      "serving.first_frame_timeout": "excluded",
      "tracker.mock_mode": "excluded",
      "updater.before_exit": "excluded",
      "updater.check": "excluded",
      "updater.download": "excluded",
      "updater.install": "excluded",
      "updater.unavailable": "excluded",
      "verifydrafts.engine_failed": "excluded",
      "verifydrafts.family_refused": "excluded",
      "verifydrafts.ineligible_verifier": "excluded",
      "verifydrafts.offer_accepted": "excluded",
      "verifydrafts.offer_rejected": "excluded",
      "verifydrafts.pin_carrier_admitted": "excluded",
      "verifydrafts.pin_carrier_refused": "excluded",
      "verifydrafts.round_admitted": "excluded",
      "verifydrafts.round_committed": "excluded",
      "verifydrafts.round_expired": "excluded",
      "verifydrafts.round_verified": "excluded",
      "verifydrafts.serve_stopped": "excluded",
      "verifydrafts.session_ended": "excluded",
      "verifydrafts.sign_failed": "excluded",
      "verifydrafts.unexpected_frame": "excluded",
      "verifydrafts.wire_failure": "excluded",
      "serving.completed": "excluded",
      "chat.receipt": "excluded",
      "host.autostart": "excluded",
      "receipt.acked": "excluded",
      "chat.swarm.cross": "excluded",
      "chat.crosscheck": "excluded",
      "host.mixed": "excluded"
    }
  }
}
)doc";

}  // namespace

// Hands out the raw text without parsing it. vocabulary() turns it into the shared record once,
// while the tests parse it again as a plain JSON tree to see what that record leaves out: the
// member order, "schema", "contract" and each "copied_from". Editing such a tree never alters the
// embedded text or the shared record.
std::string_view egress_document() {
  // The view refers to a string literal, which has static storage, so it stays valid for the whole
  // run and callers may keep it without copying. Its length leaves out the literal's terminating
  // null but includes the newline after the last brace, which the reader has to accept as trailing
  // whitespace.
  return kEgressDocument;
}

}  // namespace corvane_node::advisory
