// The page's own logic (rounding, meters, which models show, every line it words from a record)
// run in JavaScriptCore, the engine of the window's web view, from the very page the program
// serves. No window is needed: the script's functions are declared before its start-up, which
// stops at once where it first needs the window.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <string_view>

#include "platform/shell/assets.hpp"
#include "platform/shell/policy.hpp"

namespace corvane_desktop_page {
// Declared by hand, so the namespace and the signature must stay equal to those of the definition
// the test links with.
std::span<const platform::shell::Asset> assets();
}

namespace corvane_desktop::app::testing {

namespace {

// The engine keeps its objects in heaps of its own that the leak checker cannot see into (and
// allocates from its own threads), so what it takes from malloc looks lost: its frames are not
// reported.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }
#endif

// Holds one script context with the page's script loaded into it. The constructor evaluates the
// script once; the functions it declares remain in the context, and json() then calls them. The
// context is shared by all the tests, so an expression that changed a global would affect the
// cases after it. The expressions therefore pass their records in as literals and look only at
// what is returned.
class PageScript {
 public:
  PageScript() {
    ctx_ = jsc_context_new();
    std::string_view page;
    for (const auto& a : corvane_desktop_page::assets()) {
      // A missing index page is not reported here: the view stays empty, and it is left to the
      // script count, which the first test asserts, to show that the page was not what the tests
      // need.
      if (a.path == "/index.html") page = a.bytes;
    }
    const auto scripts = platform::shell::inline_scripts(page);
    script_count_ = scripts.size();
    // With no script, or with several, nothing is evaluated and the start-up error stays empty.
    // Later expressions then name functions that the context does not know, and their cases fail
    // with the exception text.
    if (scripts.size() != 1) return;
    // The length is passed along because a view into the page is not terminated where the script
    // ends. The resulting value is of no interest; g_autoptr releases it.
    g_autoptr(JSCValue) v = jsc_context_evaluate(ctx_, scripts[0].data(), static_cast<gssize>(scripts[0].size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      // The message belongs to the exception object, so it is copied into the string before the
      // exception is cleared.
      start_error_ = jsc_exception_get_message(e);
      // The start-up is expected to raise. Left pending, that exception would be found by the
      // first json() call and reported as the failure of an unrelated expression.
      jsc_context_clear_exception(ctx_);
    }
  }
  // A copy would share the raw context pointer, with nothing to count the owners.
  PageScript(const PageScript&) = delete;
  PageScript& operator=(const PageScript&) = delete;

  std::size_t script_count() const { return script_count_; }
  const std::string& start_error() const { return start_error_; }

  // The JSON text of the expression's value, or the exception it raised.
  std::string json(std::string_view expression) {
    // The text becomes the argument list of JSON.stringify, so it must be one expression: after a
    // comma at the top level, the second value would be taken as the replacer argument and not be
    // reported. Cases with several results put them in an array for that reason. Stringifying also
    // keeps types apart: fixed(2.5, 0) comes back as "3" with its quotes, while meterWidth(42.5)
    // comes back as the bare number 42.5.
    const std::string code = "JSON.stringify(" + std::string(expression) + ")";
    g_autoptr(JSCValue) v = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      // An exception becomes the returned text instead of ending the test. The comparison then
      // fails with the engine's message in its output, and the remaining cases still run.
      std::string message = std::string("<exception: ") + jsc_exception_get_message(e) + ">";
      // Cleared for the same reason as in the constructor: the context outlives this call, and the
      // next expression must start without an old exception.
      jsc_context_clear_exception(ctx_);
      return message;
    }
    // The engine hands over a newly allocated C string. The returned std::string copies it before
    // g_autofree releases it at the end of the scope.
    g_autofree char* text = jsc_value_to_string(v);
    return text;
  }

 private:
  JSCContext* ctx_ = nullptr;
  std::size_t script_count_ = 0;
  std::string start_error_;
};

// One context for the whole run, never torn down: the engine's virtual machine, when destroyed,
// runs a shared-pointer release that the sanitizer's type check in this binary misreads.
PageScript& page() {
  // Built on first use, so whichever test runs first loads the page and a single test can be run
  // alone. The static pointer keeps the object reachable for the life of the process.
  static PageScript* script = new PageScript;
  return *script;
}

// One expression and the exact text it must produce. The comparison is byte for byte, so the
// expected JSON has no spaces between its tokens and lists object keys in the order in which the
// page's function creates them. Both members are views: the text behind them has to live until
// check() returns.
struct Case {
  std::string_view expression;
  std::string_view expected;  // JSON
};

void check(std::initializer_list<Case> cases) {
  // EXPECT and not ASSERT, so one wrong line does not hide the others. The expression is printed
  // with the failure because all cases report this same source line.
  for (const auto& c : cases) EXPECT_EQ(page().json(c.expression), c.expected) << c.expression;
}

TEST(PageLogic, TheServedPageHasOneScriptWhoseStartUpNeedsOnlyTheWindow) {
  // An assertion, since with another count the script was not evaluated and the checks below would
  // only repeat that failure.
  ASSERT_EQ(page().script_count(), 1u);
  // The start-up has to stop, and it has to stop over the window. A script that fails earlier for
  // another reason, such as a syntax error, has a message that does not name it, and a script that
  // runs through leaves no message at all; both fail here.
  EXPECT_NE(page().start_error().find("window"), std::string::npos) << page().start_error();
  // The build settings were filled in.
  check({{"HUB_HOST", R"j("hub.corvane.example")j"}, {"MODEL_HUB_HOST", R"j("huggingface.co")j"}});
}

TEST(PageLogic, NumbersRoundToTheNearestWithTiesUpAndMetersShowWhatWasMeasured) {
  // Small percentages keep one decimal (7.25 gives 7.3%, 3 gives 3.0%) and larger ones are whole
  // (42.5 gives 43%). Byte units are decimal: 2,500,000 bytes are 2.5 MB, shown as 3 MB. The text
  // may exceed 100%, but meterWidth holds the bar within 0 to 100. Null means not measured and
  // must stay distinct from a measured 0. A download total of 0 is a known total and must not
  // cause a division by zero, whereas a null total leaves the total out of the text. readTemp
  // keeps its number unrounded and turns unreadable text into 0.
  check({
      {"fixed(7.25, 1)", R"j("7.3")j"},
      {"fixed(2.5, 0)", R"j("3")j"},
      {"fixed(-7.25, 1)", R"j("-7.2")j"},
      {"[pctText(7.25), pctText(42.6), pctText(42.5), pctText(0), pctText(250), pctText(null)]",
       R"j(["7.3%","43%","43%","0.0%","250%",null])j"},
      {"[fmtBytes(1500000000), fmtBytes(2500000), fmtBytes(999), fmtBytes(1000000000), fmtBytes(null)]",
       R"j(["1.5 GB","3 MB","999 B","1.0 GB",null])j"},
      {"[meterWidth(250), meterWidth(-3), meterWidth(null), meterWidth(42.5)]", R"j([100,0,0,42.5])j"},
      // A first sample: nothing measurable yet.
      {"meterView({process_tree_cpu_percent: null, system_ram_used_percent: null, "
       "process_tree_working_set_bytes: null, gpu_utilization_percent: null, gpu_vram_used_bytes: null})",
       R"j({"cpu":[null,"n/a"],"ram":[null,"n/a"],"gpu":[null,"n/a"]})j"},
      // Several cores: the bar stops at full, the text shows the number.
      {"meterView({process_tree_cpu_percent: 250, system_ram_used_percent: 7.25, "
       "process_tree_working_set_bytes: 2500000, gpu_utilization_percent: null, gpu_vram_used_bytes: 1500000000})",
       R"j({"cpu":[250,"250%"],"ram":[7.25,"7.3% · ours 3 MB"],"gpu":[null,"1.5 GB VRAM"]})j"},
      {"meterView({system_ram_used_percent: 55, process_tree_working_set_bytes: null, gpu_utilization_percent: 3})",
       R"j({"cpu":[null,"n/a"],"ram":[55,"55%"],"gpu":[3,"3.0%"]})j"},
      // Download progress: no total leaves the bar at 0 and shows the megabytes done.
      {"downloadView({done: 2500000, total: null})", R"j([0,"3 MB"])j"},
      {"downloadView({done: 500000000, total: 1000000000})", R"j([50,"500 / 1000 MB (50%)"])j"},
      {"downloadView({done: 10, total: 0})", R"j([0,"0 / 0 MB (0%)"])j"},
      {"[tempLabel(0), tempLabel(0.35), tempLabel(1), readTemp('0.15000000000000002'), readTemp('x')]",
       R"j(["0 (greedy)","0.35","1.00",0.15000000000000002,0])j"},
  });
}

// The page recognises these errors by their wording. The 403 code is found with text on both sides
// of it, and the 429 code standing alone. An error that is reworded in the back end and no longer
// recognised would take the path of the last case and reach the user raw.
TEST(PageLogic, JoinErrorsThatNeedTheUserGetGuidanceAndTheRestStayAsTheBackEndWordedThem) {
  // The guidance replaces the original text completely, so the engine path in the fourth input
  // does not reach the user. The last input returns unchanged with its angle brackets: this
  // function does not escape markup, so its result has to be shown as text.
  check({
      {"friendlyJoinError('add your deepseek API key in Settings first — the key stays on this machine')",
       R"j("Cloud key needed — Settings → 'Cloud API key, tracker & engine…' → paste your key, save, then press Join again.")j"},
      {"friendlyJoinError('cloud: cloud_http_403 forbidden')",
       R"j("Your cloud key was rejected by the provider — open Settings and check the key (wrong, expired, or no credit).")j"},
      {"friendlyJoinError('cloud_http_429')",
       R"j("The provider rate-limited this key — wait a moment and press Join again.")j"},
      {"friendlyJoinError('pinned engine not found next to the app (expected /x/engine/llama-server)')",
       R"j("The local engine is missing — reinstall the app and try again.")j"},
      {"friendlyJoinError('catalog: <b>HTTP status 502</b>')", R"j("catalog: <b>HTTP status 502</b>")j"},
  });
}

// A list in the back end's order: a (local, recommended), b (local, downloaded), c (cloud,
// always carries a download record), d (local, selected), e (local, live peer).
const std::string_view kModels =
    "[{profile_id:'a', recommended:true, downloaded:null, peers:null},"
    " {profile_id:'b', recommended:false, downloaded:{bytes:5}, peers:0},"
    " {profile_id:'c', is_cloud:true, recommended:false, downloaded:{bytes:0}, peers:null},"
    " {profile_id:'d', recommended:false, selected:true, downloaded:null, peers:null}, "
    "{profile_id:'e', recommended:false, downloaded:null, peers:1}]";

// Builds an expression that reduces the visible cards to their ids in one string, so a single
// comparison covers both which cards show and their order. This reads unambiguously because the
// ids in these lists are one letter long.
std::string ids_of(std::string_view models, bool all) {
  return "visibleModels(" + std::string(models) + ", " + (all ? "true" : "false") +
         ").map((m) => m.profile_id).join('')";
}

// In the full list, e has a live peer, so live peers decide and a, which is merely recommended,
// drops out. b and c stay for their download records and d for being selected, which gives bcde.
// The back end's order is kept throughout; the filter removes cards and does not sort them.
TEST(PageLogic, TheCardsShowLivePeersOrRecommendationsAndAlwaysTheDownloadedAndSelectedModels) {
  // Neither model is live or recommended, and neither is downloaded or selected. y also lacks the
  // peers field, and both lack the recommended one, so this covers incomplete records too.
  const std::string none_live_none_recommended =
      "[{profile_id:'x', peers:0, downloaded:null}, {profile_id:'y', downloaded:null}]";
  // Cuts the list just before e and closes the bracket again. The search text must match kModels
  // to the character, including the space after the comma: if it were not found, substr would keep
  // the whole list, the added bracket would be one too many, and the case would fail with a syntax
  // error.
  const std::string recommended_only = std::string(kModels.substr(0, kModels.rfind(", {profile_id:'e'"))) + "]";
  EXPECT_EQ(page().json(ids_of(kModels, false)), R"j("bcde")j");  // live peers win
  // Without e no model has a live peer, so recommendations decide: a returns, while b, c and d
  // stay for the same reasons as before.
  EXPECT_EQ(page().json(ids_of(recommended_only, false)), R"j("abcd")j");
  // With nothing live and nothing recommended the filter gives way and shows both models, so the
  // user is not left with an empty picker. A peers value of 0 does not count as live.
  EXPECT_EQ(page().json(ids_of(none_live_none_recommended, false)), R"j("xy")j");
  // The second argument turns the filter off, and a is back beside the live peer.
  EXPECT_EQ(page().json(ids_of(kModels, true)), R"j("abcde")j");
  // pickerOption returns the text and a flag that is true while a cloud model still lacks its key;
  // a key configured for another provider counts as lacking. Downloaded depends on the record
  // being there, not on its size, so {bytes:0} is still downloaded. Memory is divided by 1024:
  // 7900 MB is 7.7 and shows as 8 GB, and 5376 MB is exactly 5.25, a tie that rounds up to 5.3 GB.
  // A ram_mb of 0 is treated as unknown hardware, the same as a null record.
  check({
      {"moreModelsText(5, 1)", R"j("show all 5 models (1 more)")j"},
      // Picker options: a cloud model joins only with its own provider's key.
      {"pickerOption({is_cloud:true, display_name:'DS', provider:'deepseek'}, {cloud:{configured:false, provider:'deepseek'}})",
       R"j(["DS — cloud · add your deepseek key (Settings)",true])j"},
      {"pickerOption({is_cloud:true, display_name:'DS', provider:'deepseek'}, {cloud:{configured:true, provider:'openrouter'}})",
       R"j(["DS — cloud · add your deepseek key (Settings)",true])j"},
      {"pickerOption({is_cloud:true, display_name:'DS', provider:'deepseek'}, {cloud:{configured:true, provider:'deepseek'}})",
       R"j(["DS — cloud · ready to join",false])j"},
      {"[1, 2, 0, null].map((n) => pickerOption({display_name:'Tiny', peers:n, downloaded:null}, {})[0])",
       R"j(["Tiny · 1 peer","Tiny · 2 peers","Tiny","Tiny"])j"},
      {"pickerOption({display_name:'Tiny', peers:3, downloaded:{bytes:0}}, null)", R"j(["Tiny · 3 peers · downloaded",false])j"},
      // Hardware line.
      {"hwLine({ram_mb: 16384, gpu: {name: 'RTX <4060>', vram_mb: 8192}})",
       R"j("recommended for your PC — RTX <4060> · 8 GB VRAM · 16 GB RAM")j"},
      {"hwLine({ram_mb: 7900, gpu: null})", R"j("recommended for your PC — no GPU detected · 8 GB RAM · CPU execution")j"},
      {"[hwLine(null), hwLine({ram_mb: 0, gpu: null})]",
       R"j(["recommendations unavailable — showing all models","recommendations unavailable — showing all models"])j"},
      // Card lines: size, census chip as it arrives, downloaded state.
      {"sizeLine({hw: {download_mb: 4200, ram_mb_est: 5376}, census_chip: '3 peers'})",
       R"j("4200 MB download · needs ≈ 5.3 GB RAM · 3 peers")j"},
      {"sizeLine({hw: null})", R"j("size unknown · census n/a")j"},
      {"[fitBadge({fit:'gpu_full'}), fitBadge({fit:'gpu_partial'}), fitBadge({fit:'ram_only'}), fitBadge({fit:null}), fitBadge({fit:'x'})]",
       R"j(["● GPU","◐ GPU+CPU","◍ CPU","",""])j"},
      {"[downloadedText({downloaded: {bytes: 2500000}}), downloadedText({downloaded: {bytes: 0}}), downloadedText({downloaded: null})]",
       R"j(["downloaded · 3 MB","downloaded · present","not downloaded"])j"},
  });
}

// A failed poll and an empty network must not look alike: null gives "census n/a" with no numbers,
// while an empty count object gives a real 0. The profile total counts the entries, so one profile
// with 0 peers is still "1 hosted profile", and its row says "first peer". Rows stay in the order
// received, z before a, without sorting by name or by size.
TEST(PageLogic, TheCensusAndTheSwarmLineAreWordedFromTheRecordsAsTheyArrive) {
  // swarmPieces returns pairs of text and style, and the name "Tiny <i>" passes through unescaped
  // as a piece of its own. A profile absent from the list falls back to its id cut to 14
  // characters, cvp1:012345678. A served count of 0 drops the "served" part. Sizes here have two
  // decimals, so 4,370,000,000 bytes give 4.37 GB and 5,000,000 bytes, 0.005 GB, give 0.01. The
  // display name in the request is the part of the repository after the slash, followed by the
  // quantisation.
  check({
      {"censusView(null)",
       R"j({"strip":"peers online: census n/a","total":"census n/a — the tracker stats poll failed (or has not completed yet); no stale counts are shown.","rows":[["census n/a"]]})j"},
      {"censusView({peers_online: 0, counts: {}})",
       R"j({"strip":"peers online: 0 · 0 hosted profiles","total":"0 peers online across 0 hosted profiles — public tracker stats, 30 s refresh.","rows":[["no profiles are being hosted right now — yours can be the first."]]})j"},
      {"censusView({peers_online: 4, counts: {'cvp1:b': 0}})",
       R"j({"strip":"peers online: 4 · 1 hosted profile","total":"4 peers online across 1 hosted profile — public tracker stats, 30 s refresh.","rows":[["cvp1:b","first peer"]]})j"},
      {"censusView({counts: {z: 1, a: 7}}).rows", R"j([["z","1 peer"],["a","7 peers"]])j"},
      {"swarmPieces({node: {hosting: false}}, null).map((p) => p[0]).join('')",
       R"j("Not in the swarm — pick a model in the picker above, or press “Join the swarm” in Settings → Models.")j"},
      {"swarmPieces({profile_id: 'cvp1:0123456789abcdef', node: {hosting: true, standing: {grade: 'A', served_tokens_decayed: 999}}},"
       " [{profile_id: 'cvp1:0123456789abcdef', display_name: 'Tiny <i>', is_cloud: false}])",
       R"j([["● in the swarm","ok"],[" — serving ",""],["Tiny <i>","b"],[" on this machine · your machine counts as 1 peer and can pull from every swarm.",""],[" · standing: ",""],["A","b"],[" (served 999 tok)",""]])j"},
      {"swarmPieces({profile_id: 'cvp1:0123456789abcdef', node: {hosting: true, standing: {grade: 'B', served_tokens_decayed: 0}}}, [])"
       ".map((p) => p[0]).join('')",
       R"j("● in the swarm — serving cvp1:012345678… on this machine · your machine counts as 1 peer and can pull from every swarm. · standing: B")j"},
      {"swarmPieces({profile_id: 'c', node: {hosting: true}}, [{profile_id: 'c', display_name: 'DS', is_cloud: true}])[3][0]",
       R"j(" via your cloud key · your machine counts as 1 peer and can pull from every swarm.")j"},
      {"[downloadsText(123456), ggufSizeText({bytes: 4370000000, hw: {ram_mb_est: 5376}}), ggufSizeText({bytes: 5000000, hw: null})]",
       R"j(["▾ 123k downloads","4.37 GB · needs ≈ 5.3 GB RAM","0.01 GB · needs ≈ ? GB RAM"])j"},
      {"requestPayload('owner/Model-GGUF', {revision: 'r'}, {path: 'm.gguf', sha256: 's', bytes: 9, quant_method: 'Q4_K_M', quant_bits: 4})",
       R"j({"hf_repo":"owner/Model-GGUF","hf_revision":"r","artifact_path":"m.gguf","artifact_sha256":"s","artifact_bytes":9,"quant_method":"Q4_K_M","quant_bits":4,"display_name":"Model-GGUF (Q4_K_M)"})j"},
  });
}

// A node that is not running overrides what its records say: a pending enrolment still reads
// "starts with hosting", and a family marked "on" still reads "hosting off". The approval link
// must encode the code, since a bare plus in a query can be read as a space: AB+C/D becomes
// AB%2BC%2FD. The lines meant for reading show the same code unencoded.
TEST(PageLogic, SetupConsentAndDiagnosticsLinesFollowTheStatusRecord) {
  // A family state other than "on" is worded as off, with "unknown" when no reason came, so
  // "starting" is not shown as ready. Missing details become question marks, and a missing roster
  // count becomes 0. Identifiers are cut to different lengths: 22 characters in a roster cell, 16
  // in the probe line, 8 for the pin hash. A carriage line appears only when the node runs and the
  // record holds a disclosure; otherwise the result is null.
  check({
      {"[cloudStateText({cloud: {configured: true, provider: 'openrouter'}}), cloudStateText({cloud: {configured: false, provider: 'deepseek'}})]",
       R"j(["openrouter key set ✓","no key set"])j"},
      {"[engineLine({engine_available: true}), engineLine({engine_available: false, engine_path: '/opt/c/engine/llama-server'})]",
       R"j(["pinned llama.cpp — present","MISSING — expected at /opt/c/engine/llama-server"])j"},
      {"[computeLine({node: {running: true, engine_backend: 'cpu'}}), computeLine({node: {running: true, engine_backend: 'vulkan'}}),"
       " computeLine({gpu_engine_available: true, node: {running: true}}), computeLine({gpu_engine_available: true, node: {running: false}}),"
       " computeLine({gpu_engine_available: false, node: {running: false}})]",
       R"j(["CPU","GPU · vulkan","GPU · vulkan","GPU available (Vulkan) + CPU fallback","CPU (no Vulkan engine bundle)"])j"},
      {"enrollView({node: {running: true, enrollment: {phase: 'pending', user_code: 'AB+C/D', verify_url: 'https://h/verify'}}})[1]",
       R"j("code AB+C/D — one click below, then the owner token")j"},
      {"['enrolled', 'error', 'enrolling'].map((phase) => enrollView({node: {running: true, enrollment: {phase, error: 'hub said no'}}}))",
       R"j([[null,"approved — this device is in the roster"],[null,"hub said no"],[null,"requesting approval code…"]])j"},
      {"[enrollView({node: {running: false, enrollment: {phase: 'pending'}}}), enrollView({node: {running: true, enrollment: null}})]",
       R"j([[null,"starts with hosting (automatic)"],[null,"starts with hosting (automatic)"]])j"},
      {"approvalUrl({verify_url: 'https://hub.corvane.example/verify', user_code: 'AB+C/D'})",
       R"j("https://hub.corvane.example/verify?code=AB%2BC%2FD")j"},
      {"approvalRowText({user_code: 'XY-12'})",
       R"j("device approval pending (code XY-12) — use \"approve this device…\" in Settings → Cloud API key, tracker & engine…; the roster joins automatically once approved")j"},
      {"[pairingNote(true), pairingNote(false)]",
       R"j(["allow — the serving listener + family verify engine start with hosting","off — this machine only serves locally until re-enabled (applies at next hosting start)"])j"},
      {"carriageNote(false)",
       R"j("off — requesting peers are refused honestly (content_carriage_refused); applies at the next hosting start.")j"},
      {"[relayDetail({node: {relay_config: {addr: '/ip4/1.2.3.4/udp/4001/quic-v1', source: 'file'}}}), relayDetail({node: {relay_config: null}})]",
       R"j(["/ip4/1.2.3.4/udp/4001/quic-v1 (file)","none"])j"},
      {"[directChipText({node: {listener_addr: 'L', relay_circuit_addr: 'C'}}), directChipText({node: {listener_addr: 'L'}}),"
       " directChipText({pairing_allowed: false, node: {}}), directChipText({node: {}})]",
       R"j(["remote serve: on (L + relay)","remote serve: on (L)","remote serve: off (swarm pairing off in Settings)","remote serve: off (bind failed — see family line)"])j"},
      {"familyLine({node: {running: true}, family: {state: 'off', reason: 'listener_bind_failed', detail: 'D'}})",
       R"j("batch-verify family: off — listener_bind_failed (D)")j"},
      {"[familyLine({node: {running: false}, family: {state: 'on'}}), familyLine({node: {running: true}, family: null}),"
       " familyLine({node: {running: true}, family: {state: 'starting'}})]",
       R"j(["batch-verify family: off (hosting off)","batch-verify family: off (hosting off)","batch-verify family: off — unknown"])j"},
      {"familyLine({node: {running: true}, family: {state: 'on', disclosure: {backend: 'cpu', batch_window_max: 8},"
       " pin: {provenance: 'engine', token_count: 41, pin_hash: '0123456789abcdef'}}})",
       R"j("batch-verify family: on — cpu, batch window 8, coordinator leases: presented at session open (roster 0) — pin engine, 41 tok, 01234567…")j"},
      {"familyLine({node: {running: true}, family: {state: 'on', disclosure: {}, lease_roster_peers: 2}})",
       R"j("batch-verify family: on — ?, batch window ?, coordinator leases: presented at session open (roster 2)")j"},
      {"[carriageLine({node: {running: true}, family: {state: 'on', carriage: {disclosure: 'carrying <x>'}}}),"
       " carriageLine({node: {running: true}, family: {state: 'on', carriage: null}}),"
       " carriageLine({node: {running: false}, family: {state: 'on', carriage: {disclosure: 'd'}}})]",
       R"j(["carrying <x>",null,null])j"},
      {"rosterCells({peer_id: '12D3KooWAbCdEfGhIjKlMnOpQrStUv', capacity_class: null, nat_path: 'direct + relay'})",
       R"j(["12D3KooWAbCdEfGhIjKlMn…","unclassified","direct + relay"])j"},
      // The family probe's verdict, counts only.
      {"probeLine({opened: true, peer_id: '12D3KooWAbCdEfGhIjKl', backend: 'cpu', batch_window_max: 8, session_id: 's-1',"
       " pairing: 'agree', pairing_window: 8, pairing_accepted: 8})",
       R"j("family pairing: OPENED with 12D3KooWAbCdEfGh… — cpu, batch window 8 (presented lease accepted; session s-1) — pairing: agree (8/8)")j"},
      {"probeLine({opened: true, pairing: 'diverged', pairing_window: 8, pairing_divergence: 3, pairing_detail: 'first mismatch'})",
       R"j("family pairing: OPENED with ?… — ?, batch window ? (presented lease accepted; session ) — pairing: diverged (?/8, divergence at 3) [first mismatch]")j"},
      {"[probeLine({opened: false, reason: 'no_eligible_peer', detail: 'roster empty'}), probeLine({opened: false})]",
       R"j(["family pairing: no_eligible_peer — roster empty","family pairing: failed"])j"},
  });
}

TEST(PageLogic, AFinishedTurnIsLabelledWithWhatRanAndTheAssistantShowsOnlyWhatItMayShow) {
  // The truncation mark is 12 characters long, so a clipped reply measures 4000 + 12 = 4012, while
  // one of exactly 4000 is left alone. The emoji case counts through Array.from because each emoji
  // takes two UTF-16 units, which length would count double. For assistantView the first chip
  // entry tells the page to hide, show or keep its chip: built-in help hides it, a model reply
  // shows it, and a gap keeps it as it was. An unknown kind changes nothing. Conversation ids are
  // cut to 8 characters, and a discarded count of 0 is not mentioned.
  check(
      {
          {"chatMeta({mode: 'local', completion_tokens: 4, tokens_per_second: null, elapsed_ms: "
           "120}, 0, 'fast')",
           R"j("local · 4 tok · n/a tok/s (measured) · 120 ms · preset fast")j"},
          {"chatMeta({mode: 'swarm', completion_tokens: 9, tokens_per_second: 7.25, elapsed_ms: "
           "900,"
           " spec_engage: {engaged: false, reason: 'no_draft_model'}, family_engage: {engaged: "
           "true},"
           " cross_check: {engaged: true, verdict: 'DISAGREE', reason: 'wrong year'}}, 0.35, "
           "'verified')",
           R"j("swarm · 9 tok · 7.3 tok/s (measured) · 900 ms · temp 0.35 · preset verified · spec: not engaged (no_draft_model) · family: verified by cohort 1 (slower by design) · cross-checked by peer (DISAGREE: wrong year)")j"},
          {"chatMeta({mode: 'm', completion_tokens: 1, tokens_per_second: 2, elapsed_ms: 3, "
           "spec_engage: {engaged: true},"
           " family_engage: {engaged: false}, cross_check: {engaged: false}}, 0, 'deep')",
           R"j("m · 1 tok · 2.0 tok/s (measured) · 3 ms · preset deep · spec: engaged · family: not engaged (?) · cross-check: not engaged (unavailable)")j"},
          {"chatMeta({family_engage: {engaged: true, cohort: 3}, cross_check: {engaged: true, by: "
           "'qwen', verdict: 'CONFIRMED'}}, 0, 'maximum')",
           R"j(" · n/a tok · n/a tok/s (measured) · n/a ms · preset maximum · family: verified by cohort 3 (slower by design) · cross-checked by qwen (CONFIRMED)")j"},
          {"[chatText({content: 'hi <b>'}), chatText({content: ''}), chatText({error: {code: "
           "'engine_down', message: 'gone'}}),"
           " chatText({content: 'x', error: {code: 'c'}})]",
           R"j(["hi <b>","(no reply — the model ended its turn before the first token; rephrase the message and send again)","⚠ local engine failed (engine_down) — gone. Restart hosting or try another model.","x\n\n⚠ reply cut off: local engine failed (c) — see Diagnostics/logs/node.jsonl. Restart hosting or try another model."])j"},
          {"[verifiedLine({family_verified_chat: {cohort: 2, disclosure: 'as the back end "
           "says'}}), verifiedLine({})]",
           R"j(["as the back end says","Family verification ON: your conversation — in a form the receiving computers can read — goes to every verification peer this turn (1). It is slower than single-peer chat, not faster. The hub (hub.corvane.example) never sees any of it."])j"},
          {"[assistantModeLine({hosted: true}), assistantModeLine({hosted: false, gap: "
           "'disabled'}), assistantModeLine({hosted: false})]",
           R"j(["model-backed — answers with the model this machine hosts","Built-in help — the model-backed assistant is off/unavailable (disabled).","Built-in help — the model-backed assistant is off/unavailable (not_hosting)."])j"},
          {"[assistantBanner({hosted: true, acknowledged: false, identity: 'I am <the> model'}), "
           "assistantBanner({hosted: true, acknowledged: true, identity: 'x'}),"
           " assistantBanner({hosted: false, acknowledged: false, identity: 'x'}), "
           "assistantBanner({hosted: true, acknowledged: false, identity: ''})]",
           R"j(["I am <the> model",null,null,null])j"},
          {"[factsLine({node: {hosting: true, engine_backend: 'cpu'}, family: {state: 'off', "
           "reason: 'pairing_off'}}), factsLine({node: {hosting: false}, family: null})]",
           R"j(["local facts — family: off (pairing_off) · hosting: on · engine: cpu","local facts — family: unknown · hosting: off · engine: n/a"])j"},
          // The cap counts code points: a 5,000-character reply shows its first 4,000.
          {"[clipAssistant('é'.repeat(5000)).length, "
           "clipAssistant('é'.repeat(5000)).endsWith('é…[truncated]'),"
           " Array.from(clipAssistant('😀'.repeat(4001))).length, "
           "clipAssistant('x'.repeat(4000)).length, clipAssistant(null)]",
           R"j([4012,true,4012,4000,""])j"},
          {"assistantView({kind: 'static', line: 'Built-in help', entries: []})",
           R"j({"chip":["hide"],"bubbles":[["assistant","Built-in help","built-in help"],["assistant","No built-in entry matched. Built-in help covers the status labels this app shows (family off-reasons, governor verdicts, the engage ladder, probe verdicts, fit tiers, and the assistant's own gap labels) — name a label, or ask the swarm chat box for model conversation.","built-in help"]]})j"},
          {"assistantView({kind: 'static', line: 'L', entries: [{label: 'fit', text: 'gpu_full "
           "means…'}]}).bubbles[1]",
           R"j(["assistant","fit — gpu_full means…","built-in help entry"])j"},
          {"assistantView({kind: 'reply', reply: 'R', chip: '', turn: 2, conversation_id: "
           "'abcdef0123', hints: ['a', 'b'], hints_discarded: 1})",
           R"j({"chip":["show","Hosted-model assistant — your machine's model answers; this app's rules decide."],"bubbles":[["assistant","R","hosted model · turn 2 · conversation abcdef01 · 1 malformed hint(s) discarded · hints: a | b"]]})j"},
          {"assistantView({kind: 'reply', reply: 'R', chip: 'C', turn: 1, hints: [], "
           "hints_discarded: 0}).bubbles[0][2]",
           R"j("hosted model · turn 1 · conversation ?")j"},
          {"assistantView({kind: 'gap', gap: 'engine_timeout'})", R"j({"chip":["keep"],"bubbles":[["assistant","Built-in help — the model-backed assistant is off/unavailable (engine_timeout).","model-backed turn failed (engine_timeout) — the next message retries"]]})j"},
          // The model answered out of shape: the assistant is on, its reply could not be read.
          {"assistantView({kind: 'gap', gap: 'schema'})",
           R"j({"chip":["keep"],"bubbles":[["assistant","Model-backed assistant — the model's reply could not be read (schema).","model-backed turn failed (schema) — the next message retries"]]})j"},
          {"[assistantGapLine('timeout'), assistantGapLine('cap_reached')]",
           R"j(["Built-in help — the model-backed assistant is off/unavailable (timeout).","Built-in help — the model-backed assistant is off/unavailable (cap_reached)."])j"},
          {"assistantView({kind: 'other'})", R"j({"chip":null,"bubbles":[]})j"},
      });
}

}  // namespace
}  // namespace corvane_desktop::app::testing
