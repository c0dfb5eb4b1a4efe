/*
 * Runs sample JSON through DecodeRecord and EncodeRecord and compares whole records, error texts
 * or exact output. Full answers come first, then the difference between an absent, a null and an
 * empty list, then a table of inputs that must be refused. The table reads its error texts through
 * a helper that reduces each record type to a plain string. The last test goes the other way: it
 * fixes the encoded text and then reads records back from their own JSON. The tests share no state
 * and can run in any order.
 */
#include "KorvalinCompanion/core/status_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvalin::companion::core {
namespace {

// The error of decoding `json` as T, or "" when it decodes.
template <typename T>
std::string DecodeError(std::string_view json) {
  auto got = DecodeRecord<T>(json);
  return got ? "" : got.error().Message();
}

// Comparing whole records also catches a value stored in the wrong field or an optional that
// should have stayed absent.
TEST(StatusRecordsTest, DecodesTheDaemonsAnswers) {
  // Keys the companion does not read (capabilities, startedAt, model,
  // libraryId...) are passed over.
  auto health = DecodeRecord<DaemonHealth>(
      R"({"capabilities":["x"],"deviceID":"mac","devicePlatform":"linux","status":"ok","version":"1.2"})");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // decoded record. The assertion also ends the test before the dereference below.
  ASSERT_TRUE(health.has_value()) << health.error().Message();
  EXPECT_EQ(*health, (DaemonHealth{.device_id = "mac", .version = "1.2", .status = "ok"}));

  // The decoder checks type and int64 range, not sense: a negative processed and a total of
  // 9223372036854775807 both pass unchanged.
  auto scan = DecodeRecord<ScanStatus>(R"({
    "phase":"thumbnails","processed":-3,"total":9223372036854775807,"done":false,
    "error":"e","currentRoot":"a","batch":"2/5","startedAt":"2026-01-01T00:00:00Z",
    "roots":[{"name":"a","path":"/p/a","state":"scanning","processed":4,"total":7},
             {"name":"b","path":"/p/b","state":"queued"}]})");
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  // Root b sends no counts, so both must be nullopt rather than 0; root a's 4 and 7 show the
  // present case.
  EXPECT_EQ(*scan, (ScanStatus{
                       .phase = "thumbnails",
                       .processed = -3,
                       .total = INT64_MAX,
                       .done = false,
                       .error = "e",
                       .current_root = "a",
                       .batch = "2/5",
                       .roots = std::vector<ScanRootProgress>{{"a", "/p/a", "scanning", 4, 7},
                                                              {"b", "/p/b", "queued", std::nullopt,
                                                               std::nullopt}},
                   }));
  EXPECT_EQ((*scan->roots)[1].Identity(), "b|/p/b");

  // The null phase is the point here: for an optional field it reads as absent and does not fail
  // the record.
  auto faces = DecodeRecord<FaceStatus>(
      R"({"model":"m","available":true,"candidates":10,"analyzed":4,"pending":6,"running":true,"phase":null})");
  ASSERT_TRUE(faces.has_value()) << faces.error().Message();
  EXPECT_EQ(*faces, (FaceStatus{.available = true,
                                .candidates = 10,
                                .analyzed = 4,
                                .pending = 6,
                                .running = true,
                                .phase = std::nullopt}));

  // A received count of 0 and an active flag of false are present values, not absent ones. The
  // upload fields left out of the expected record default to nullopt, so they must be absent.
  auto storage = DecodeRecord<StorageStatus>(
      R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":false,"uploadReceived":0,"uploadActive":false})");
  ASSERT_TRUE(storage.has_value()) << storage.error().Message();
  EXPECT_EQ(*storage, (StorageStatus{.free_bytes = 1,
                                     .total_bytes = 2,
                                     .upload_enabled = false,
                                     .upload_received = 0,
                                     .upload_active = false}));

  // Required means present, not filled: the second client has an empty name, an empty address and
  // time 0 and still decodes. Only its missing platform becomes nullopt.
  auto clients = DecodeRecord<ConnectedClientsResponse>(
      R"({"clients":[{"id":"p1","name":"Ann","platform":"ios","remoteAddr":"10.0.0.2","libraryId":"L","lastSeenAt":1700000000},
                     {"id":"p2","name":"","remoteAddr":"","lastSeenAt":0}]})");
  ASSERT_TRUE(clients.has_value()) << clients.error().Message();
  // These initialisers are positional, in the order id, name, platform, remote address, last seen.
  // Reordering the struct's fields would change what they mean.
  EXPECT_EQ(*clients, (ConnectedClientsResponse{{
                          {"p1", "Ann", "ios", "10.0.0.2", 1700000000},
                          {"p2", "", std::nullopt, "", 0},
                      }}));

  // Here count precedes roots, the reverse of the struct, so decoding must not depend on key
  // order.
  auto roots =
      DecodeRecord<ScanRootsResponse>(R"({"count":1,"roots":[{"name":"a","path":"/p/a"}]})");
  ASSERT_TRUE(roots.has_value()) << roots.error().Message();
  EXPECT_EQ(*roots, (ScanRootsResponse{{{"a", "/p/a"}}, 1}));
  EXPECT_EQ(roots->roots[0].Identity(), "a|/p/a");

  auto trigger =
      DecodeRecord<ScanTriggerResponse>(R"({"error":"scan already running","status":"busy"})");
  ASSERT_TRUE(trigger.has_value()) << trigger.error().Message();
  EXPECT_EQ(*trigger, (ScanTriggerResponse{"busy", "scan already running"}));
}

TEST(StatusRecordsTest, AbsentNullAndEmptyListsStayApart) {
  // The fragment has no braces so that each variant can append its own roots key before closing
  // the object.
  const std::string base = R"("phase":"unknown","processed":0,"total":0,"done":true)";
  auto missing = DecodeRecord<ScanStatus>("{" + base + "}");
  auto null = DecodeRecord<ScanStatus>("{" + base + R"(,"roots":null})");
  auto empty = DecodeRecord<ScanStatus>("{" + base + R"(,"roots":[]})");
  ASSERT_TRUE(missing && null && empty);
  EXPECT_EQ(missing->roots, std::nullopt);
  // Null and missing end as the same record, while an empty list is a present value and makes the
  // record differ.
  EXPECT_EQ(*null, *missing);
  ASSERT_TRUE(empty->roots.has_value());
  EXPECT_TRUE(empty->roots->empty());
  EXPECT_NE(*empty, *missing);

  // A required list may be empty; only null or a missing key fails it.
  auto no_clients = DecodeRecord<ConnectedClientsResponse>(R"({"clients":[]})");
  ASSERT_TRUE(no_clients.has_value());
  EXPECT_TRUE(no_clients->clients.empty());
}

// Each row passes when its wanted text occurs anywhere in the error. Rows with only a short
// fragment therefore leave the rest of the wording free, such as the parser's own detail after
// "parse error".
TEST(StatusRecordsTest, StrictFailures) {
  struct Row {
    std::string name;
    // Wrapping the call in a function returning a string lets rows for different record types
    // share one table.
    std::function<std::string()> decode;
    std::string want;
  };
  // The time is left out so that a row can append its own lastSeenAt. The lambda captures this
  // string by reference, which holds because the rows run before the test returns.
  const std::string client = R"("id":"p","name":"n","remoteAddr":"a")";
  const std::vector<Row> rows = {
      {"empty body", [] { return DecodeError<DaemonHealth>(""); }, "parse error"},
      {"the daemon's plain-text refusal", [] { return DecodeError<DaemonHealth>("未授权\n"); },
       "parse error"},
      {"null for a record", [] { return DecodeError<DaemonHealth>("null"); },
       "json: DaemonHealth is null"},
      {"trailing data", [] { return DecodeError<DaemonHealth>(R"({} {})"); }, "parse error"},
      {"an array for a record",
       [] { return DecodeError<ScanTriggerResponse>(R"([{"status":"x"}])"); },
       "json: cannot unmarshal array into Go value of type ScanTriggerResponse"},
      {"a required key missing",
       [] { return DecodeError<ScanStatus>(R"({"phase":"p","processed":1,"total":1})"); },
       "json: required field ScanStatus.done is missing"},
      {"a required key null",
       [] { return DecodeError<DaemonHealth>(R"({"deviceID":null,"version":"","status":""})"); },
       "json: required field DaemonHealth.deviceID is null"},
      {"roots without count", [] { return DecodeError<ScanRootsResponse>(R"({"roots":[]})"); },
       "json: required field ScanRootsResponse.count is missing"},
      {"clients null", [] { return DecodeError<ConnectedClientsResponse>(R"({"clients":null})"); },
       "json: required field ConnectedClientsResponse.clients is null"},
      {"an integer with a fraction",
       [&] {
         // The error is built in two layers: the list puts its own name and index in front, then
         // comes the entry's complete message with the field's name.
         return DecodeError<ConnectedClientsResponse>(R"({"clients":[{)" + client +
                                                      R"(,"lastSeenAt":1700000000.5}]})");
       },
       "ConnectedClientsResponse.clients[0]: json: cannot unmarshal number 1700000000.5 into Go "
       "struct field ConnectedClient.lastSeenAt of type int64"},
      {"an integer written as a float",
       [] {
         // The message must quote 1.0 as it was written, so the token's text has to survive as far
         // as the error.
         return DecodeError<ScanStatus>(R"({"phase":"p","processed":1.0,"total":1,"done":true})");
       },
       "json: cannot unmarshal number 1.0 into Go struct field ScanStatus.processed of type int64"},
      {"an integer in exponent form",
       [] {
         // 1e3 equals the whole number 1000 and still fails, since the form of the token decides
         // and not its value.
         return DecodeError<StorageStatus>(
             R"({"freeBytes":1e3,"totalBytes":1,"uploadEnabled":true})");
       },
       "StorageStatus.freeBytes of type int64"},
      {"an integer as a string",
       [] {
         return DecodeError<FaceStatus>(
             R"({"available":true,"candidates":"1","analyzed":0,"pending":0,"running":false})");
       },
       "json: cannot unmarshal string into Go struct field FaceStatus.candidates of type int64"},
      {"an integer beyond int64",
       [] {
         // This is one more than the largest int64, 9223372036854775807, so it must fail rather
         // than wrap or saturate.
         return DecodeError<StorageStatus>(
             R"({"freeBytes":9223372036854775808,"totalBytes":1,"uploadEnabled":true})");
       },
       "number 9223372036854775808 into Go struct field StorageStatus.freeBytes"},
      {"a number for a boolean",
       [] {
         // There is no truthiness: 1 is a number and does not stand for true.
         return DecodeError<FaceStatus>(
             R"({"available":1,"candidates":1,"analyzed":0,"pending":0,"running":false})");
       },
       "json: cannot unmarshal number into Go struct field FaceStatus.available of type bool"},
      {"an optional field of another type",
       [] {
         // Being optional excuses only an absent or null key; a present value of the wrong type
         // fails the record as it would for a required field.
         return DecodeError<FaceStatus>(
             R"({"available":true,"candidates":1,"analyzed":0,"pending":0,"running":false,"phase":3})");
       },
       "json: cannot unmarshal number into Go struct field FaceStatus.phase of type string"},
      {"an optional boolean as a string",
       [] {
         return DecodeError<StorageStatus>(
             R"({"freeBytes":1,"totalBytes":1,"uploadEnabled":true,"uploadActive":"true"})");
       },
       "StorageStatus.uploadActive of type bool"},
      {"one client without remoteAddr fails them all",
       [] {
         // The first client is complete, so the index 1 in the error shows that the entry at fault
         // is named, and that the good one is not returned alone.
         return DecodeError<ConnectedClientsResponse>(
             R"({"clients":[{"id":"a","name":"n","remoteAddr":"r","lastSeenAt":1},{"id":"b","name":"n","lastSeenAt":1}]})");
       },
       "ConnectedClientsResponse.clients[1]: json: required field ConnectedClient.remoteAddr is "
       "missing"},
      {"a null entry of a list",
       [] {
         // A null entry is reported by the list itself, without the nested entry message that a
         // malformed object produces in the next row.
         return DecodeError<ScanStatus>(
             R"({"phase":"p","processed":1,"total":1,"done":true,"roots":[null]})");
       },
       "json: ScanStatus.roots[0] is null"},
      {"a root entry without state",
       [] {
         // Processed and total are missing here too, but they are optional, so state is the key
         // the error must name.
         return DecodeError<ScanStatus>(
             R"({"phase":"p","processed":1,"total":1,"done":true,"roots":[{"name":"a","path":"/a"}]})");
       },
       "ScanStatus.roots[0]: json: required field ScanRootProgress.state is missing"},
      {"roots as an object",
       [] { return DecodeError<ScanRootsResponse>(R"({"roots":{},"count":0})"); },
       "json: cannot unmarshal object into Go struct field ScanRootsResponse.roots of type "
       "[]ScanRootItem"},
      {"a trigger's roots with a number",
       [] { return DecodeError<ScanTriggerRequest>(R"({"roots":{"a":1}})"); },
       R"(json: cannot unmarshal number into Go struct field ScanTriggerRequest.roots["a"] of type string)"},
  };
  // The trace adds the row's name to a failure. A row that unexpectedly decodes ends the whole
  // test, while a wrong message is recorded and the later rows still run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = row.decode();
    ASSERT_FALSE(got.empty()) << "decoded";
    EXPECT_NE(got.find(row.want), std::string::npos) << got;
  }
}

TEST(StatusRecordsTest, EncodingLeavesAbsentFieldsOutAndDecodesBack) {
  // Exact text fixes the compact form without spaces. The leading space in " b" must survive, as
  // paths are not trimmed.
  EXPECT_EQ(EncodeRecord(ScanTriggerRequest{.paths = std::vector<std::string>{"/a", " b"}}),
            R"({"paths":["/a"," b"]})");
  // A present but empty map is written as {}, unlike an absent one, whose key disappears.
  EXPECT_EQ(EncodeRecord(
                ScanTriggerRequest{.roots = std::map<std::string, std::string>{}, .path = " /x "}),
            R"({"roots":{},"path":" /x "})");
  EXPECT_EQ(EncodeRecord(ScanTriggerRequest{}), "{}");
  EXPECT_EQ(EncodeRecord(ScanCancelRequest{}), "{}");
  // Required fields are written even when they hold zero, because the strict decoder would refuse
  // the record without them.
  EXPECT_EQ(EncodeRecord(ScanStatus{.phase = "unknown", .done = true}),
            R"({"phase":"unknown","processed":0,"total":0,"done":true})");

  // Every field set, then each record read back from its own JSON.
  const ScanStatus scan{.phase = "p",
                        .processed = 1,
                        .total = 2,
                        .done = false,
                        .error = "e",
                        .current_root = "c",
                        .batch = "b",
                        .roots = std::vector<ScanRootProgress>{{"n", "/p", "s", 1, 2}}};
  // The slashes and angle brackets in the path must come back unchanged, whichever way the encoder
  // chooses to write them.
  const StorageStatus storage{.free_bytes = 1,
                              .total_bytes = 2,
                              .upload_enabled = true,
                              .upload_received = 3,
                              .upload_active = true,
                              .upload_last_path = "x/<y>.jpg",
                              .upload_last_bytes = 4,
                              .upload_last_at = "2026-12-17T18:00:00Z"};
  const ConnectedClientsResponse clients{{{"i", "n", "android", "r", 5}}};
  const ScanTriggerRequest trigger{.roots = std::map<std::string, std::string>{{"a", "/a"}},
                                   .path = "/p",
                                   .paths = std::vector<std::string>{"/q"}};
  // The parameter's type is a const reference; decay strips that to the plain record type for
  // which DecodeRecord is specialised.
  const auto round_trip = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    auto back = DecodeRecord<T>(EncodeRecord(record));
    EXPECT_TRUE(back.has_value()) << back.error().Message();
    // The preceding expectation does not stop the lambda, so this one tests back again before
    // dereferencing it.
    EXPECT_TRUE(back && *back == record) << EncodeRecord(record);
  };
  round_trip(scan);
  round_trip(storage);
  round_trip(clients);
  round_trip(trigger);
  round_trip(DaemonHealth{"d", "v", "ok"});
  round_trip(ScanRootsResponse{{{"a", "/a"}}, 1});
  round_trip(FaceStatus{true, 1, 2, 3, true, "waiting"});
  // The absent error must still be absent after the trip, not an empty string.
  round_trip(ScanTriggerResponse{"started", std::nullopt});
  round_trip(ScanCancelRequest{"/p"});
}

}  // namespace
}  // namespace korvalin::companion::core
