/*
 * Tests the model catalog reader: parse_catalog turns catalog JSON text into a Catalog, checks its
 * rules in a fixed order and reports only the first one broken. Most cases start from
 * valid_catalog(), change one or two things in the OrderedJson tree or in its serialized text, and
 * feed the result back to parse_catalog. Failures come in two kinds: DesktopError::Json for
 * documents the reader refuses outright, and DesktopError::Message for readable documents that
 * break a catalog rule. Later tests check the built-in resource, exact-id lookup through
 * find_model, key order from write_model_definition, and ScopedModelCatalog, which swaps in a test
 * catalog for find_model and load_catalog while it lives.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "features/local_models/catalog.hpp"
#include "support/catalog_override.hpp"
#include "support/json.hpp"

namespace brenvo {
namespace {

using json::OrderedJson;

// Every field is derived from the id, so records stay distinct when ids differ. For example, "m-a"
// gets alias "m-a-alias" and sourceFileName "m-a.gguf", with one file whose role is "model". The
// sha256 only needs a 64-character shape.
OrderedJson model_json(const std::string& id, std::uint64_t size) {
  return OrderedJson{
      {"id", id},
      {"label", "Label " + id},
      {"description", "About " + id},
      {"alias", id + "-alias"},
      {"files",
       {{{"role", "model"},
         {"fileName", "model.gguf"},
         {"sourceFileName", id + ".gguf"},
         {"sources", {{"huggingFace", "https://hf.example/" + id}, {"modelScope", "https://ms.example/" + id}}},
         {"size", size},
         {"sha256", std::string(64, 'a')}}}},
  };
}

// The tier's "models" value is a map from model id to that model's settings in this tier, here
// only contextWindow.
OrderedJson tier_json(std::uint64_t capacity, const std::string& recommended, OrderedJson models) {
  return OrderedJson{{"minCapacityGiB", capacity}, {"recommendedModelId", recommended}, {"models", std::move(models)}};
}

// A backend profile: the capacity metric's name and its list of tiers.
OrderedJson profile_json(const std::string& metric, OrderedJson tiers) {
  return OrderedJson{{"capacityMetric", metric}, {"tiers", std::move(tiers)}};
}

// A small catalog that passes every rule; each case below breaks or bends one thing.
OrderedJson valid_catalog() {
  // Two models and a macos/metal profile with tiers at 8 and 16 GiB; the 16 GiB tier offers both
  // models. Windows and linux are present with empty cuda profiles, because a document with a
  // platform missing is refused as a Json error.
  return OrderedJson{
      {"schemaVersion", 2},
      {"models", {model_json("m-a", 100), model_json("m-b", 200)}},
      {"hardwareMatrix",
       {{"macos",
         {{"metal", profile_json("unifiedMemoryGiB",
                                 {tier_json(8, "m-a", {{"m-a", {{"contextWindow", 4096}}}}),
                                  tier_json(16, "m-b", {{"m-a", {{"contextWindow", 8192}}}, {"m-b", {{"contextWindow", 4096}}}})})}}},
        {"windows", {{"cuda", profile_json("dedicatedVramGiB", OrderedJson::array())}}},
        {"linux", {{"cuda", profile_json("dedicatedVramGiB", OrderedJson::array())}}}}},
  };
}

// Returns a reference so a case can change the tier in place. Index 0 is the 8 GiB tier and index
// 1 the 16 GiB tier.
OrderedJson& metal_tier(OrderedJson& doc, std::size_t i) { return doc["hardwareMatrix"]["macos"]["metal"]["tiers"][i]; }

// Calls error() only on a failed result, so a failing expectation always has text to print.
std::string error_text(const Result<Catalog>& result) { return result ? "(loaded)" : result.error().text(); }

// Several cases break two rules on purpose; the expected message shows which check runs first. The
// order is schema, duplicate ids, then the matrix platform by platform. Within a tier the checks
// run as capacity, recommended model, unknown ids, then context window.
TEST(ModelCatalogTest, RulesAreCheckedInOrderAndTheFirstBrokenOneIsReported) {
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"schema 1 wins over everything else",
       [](OrderedJson& d) {
         // Schema 1 together with a duplicate "m-a": the schema message is the one reported.
         d["schemaVersion"] = 1;
         d["models"].push_back(model_json("m-a", 1));
       },
       "unsupported model catalog schema 1"},
      {"duplicate ids come before the matrix",
       [](OrderedJson& d) {
         // A duplicate "m-b" together with capacity 0 yields the duplicate message, so the id
         // check runs before any matrix check.
         d["models"].push_back(model_json("m-b", 1));
         metal_tier(d, 0)["minCapacityGiB"] = 0;
       },
       "model catalog contains duplicate model IDs"},
      {"capacity 0", [](OrderedJson& d) { metal_tier(d, 0)["minCapacityGiB"] = 0; },
       "invalid or duplicate macos/metal hardware capacity 0"},
      {"capacity repeated within a profile", [](OrderedJson& d) { metal_tier(d, 1)["minCapacityGiB"] = 8; },
       "invalid or duplicate macos/metal hardware capacity 8"},
      {"tier without models, recommended id a catalog model",
       [](OrderedJson& d) { metal_tier(d, 0)["models"] = OrderedJson::object(); },
       "recommended model m-a is unavailable in macos/metal 8 GiB tier"},
      {"recommended id missing beats an unknown id",
       [](OrderedJson& d) {
         // "aaa-unknown" sorts first, but the missing recommended "m-z" is still reported, so the
         // recommended check comes before the unknown-id check.
         metal_tier(d, 1)["recommendedModelId"] = "m-z";
         metal_tier(d, 1)["models"]["aaa-unknown"] = {{"contextWindow", 1}};
       },
       "recommended model m-z is unavailable in macos/metal 16 GiB tier"},
      {"two unknown ids: the first in byte order",
       [](OrderedJson& d) {
         // "Zz-unknown" is inserted last yet reported, because 'Z' (0x5A) sorts before 'z' (0x7A):
         // map keys are checked in byte order, not in document order.
         auto& models = metal_tier(d, 1)["models"];
         models["zz-unknown"] = {{"contextWindow", 1}};
         models["Zz-unknown"] = {{"contextWindow", 1}};
       },
       "unknown model Zz-unknown in macos/metal hardware matrix"},
      {"empty context window", [](OrderedJson& d) { metal_tier(d, 1)["models"]["m-b"]["contextWindow"] = 0; },
       "model m-b has an empty context window in macos/metal 16 GiB tier"},
      {"macos is checked before windows",
       [](OrderedJson& d) {
         // Windows gets an invalid capacity 0 tier, but the duplicate 8 in macos is what gets
         // reported.
         d["hardwareMatrix"]["windows"]["cuda"]["tiers"].push_back(tier_json(0, "m-a", OrderedJson::object()));
         metal_tier(d, 1)["minCapacityGiB"] = 8;
       },
       "invalid or duplicate macos/metal hardware capacity 8"},
      {"within a platform the backend first in byte order is checked first",
       [](OrderedJson& d) {
         // "alpha" is inserted after "zeta", and zeta's capacity 0 would fail too, yet alpha's
         // missing "m-x" is reported.
         auto& macos = d["hardwareMatrix"]["macos"];
         macos["zeta"] = profile_json("unifiedMemoryGiB", {tier_json(0, "m-a", {{"m-a", {{"contextWindow", 1}}}})});
         macos["alpha"] = profile_json("unifiedMemoryGiB", {tier_json(4, "m-x", {{"m-a", {{"contextWindow", 1}}}})});
       },
       "recommended model m-x is unavailable in macos/alpha 4 GiB tier"},
      {"a later platform is still checked",
       [](OrderedJson& d) {
         // Macos and windows stay valid, so the error comes from the linux profile.
         d["hardwareMatrix"]["linux"]["cuda"]["tiers"].push_back(tier_json(4, "m-a", {{"m-a", {{"contextWindow", 0}}}}));
       },
       "model m-a has an empty context window in linux/cuda 4 GiB tier"},
      {"an id that climbs out of the models directory", [](OrderedJson& d) { d["models"].push_back(model_json("../m-b", 1)); },
       "unsafe model catalog name: ../m-b"},
      {"an id with a separator", [](OrderedJson& d) { d["models"].push_back(model_json("a/b", 1)); }, "unsafe model catalog name: a/b"},
      {"an id that is the directory itself", [](OrderedJson& d) { d["models"].push_back(model_json(".", 1)); },
       "unsafe model catalog name: ."},
      {"an empty id", [](OrderedJson& d) { d["models"].push_back(model_json("", 1)); }, "unsafe model catalog name: "},
      {"a file name that is the parent", [](OrderedJson& d) { d["models"][0]["files"][0]["fileName"] = ".."; },
       "unsafe model catalog name: .."},
      {"a file name with a backslash", [](OrderedJson& d) { d["models"][0]["files"][0]["fileName"] = "x\\y.gguf"; },
       "unsafe model catalog name: x\\y.gguf"},
      {"a file name that is a path", [](OrderedJson& d) { d["models"][0]["files"][0]["fileName"] = "/etc/passwd"; },
       "unsafe model catalog name: /etc/passwd"},
  };
  // Each case starts from a fresh valid catalog in pretty form. It must fail with a Message error,
  // not a Json one, and with exactly the expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson doc = valid_catalog();
    c.change(doc);
    auto result = parse_catalog(json::dump_pretty(doc));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DesktopError::Message>());
    EXPECT_EQ(result.error().text(), c.message);
  }
}

// The reader itself refuses these documents, so the error kind is Json and the rule checks never
// run.
TEST(ModelCatalogTest, DocumentsTheReaderRefusesAreJsonErrors) {
  const std::string valid = json::dump_pretty(valid_catalog());
  // Edits the pretty text directly, for shapes OrderedJson cannot hold, such as a repeated member
  // or an integer past 64 bits. The pattern must match dump_pretty's spacing; for example,
  // "\"size\": 100" matches the first model's size.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Edits the tree and then serializes, for changes a valid JSON value can express.
  auto changed = [](std::function<void(OrderedJson&)> change) {
    OrderedJson doc = valid_catalog();
    change(doc);
    return json::dump_pretty(doc);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // 18446744073709551616 is 2^64, one past the largest 64-bit value. 4294967298 is 2^32 + 2. A
  // repeated member inside a record is refused here, while a repeated map key is accepted in a
  // later test. The 600-deep nesting is refused even inside a member that is otherwise ignored.
  const Case cases[] = {
      {"not JSON", "{"},
      {"trailing text", valid + "\n x"},
      {"a second document", valid + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"record member repeated", replaced("\"label\": \"Label m-a\",", "\"label\": \"Label m-a\", \"label\": \"x\",")},
      {"nested record member repeated", replaced("\"huggingFace\":", "\"modelScope\": \"x\", \"huggingFace\":")},
      {"missing member", changed([](OrderedJson& d) { d["models"][0].erase("alias"); })},
      {"missing platform", changed([](OrderedJson& d) { d["hardwareMatrix"].erase("linux"); })},
      {"null where a text is required", changed([](OrderedJson& d) { d["models"][0]["label"] = nullptr; })},
      {"negative size", changed([](OrderedJson& d) { d["models"][0]["files"][0]["size"] = -1; })},
      {"fractional size", changed([](OrderedJson& d) { d["models"][0]["files"][0]["size"] = 1.5; })},
      {"size past 64 bits", replaced("\"size\": 100", "\"size\": 18446744073709551616")},
      {"schema past 32 bits", changed([](OrderedJson& d) { d["schemaVersion"] = 4294967298ull; })},
      {"context window as a string",
       changed([](OrderedJson& d) { metal_tier(d, 0)["models"]["m-a"]["contextWindow"] = "4096"; })},
      {"capacity metric in other letters",
       changed([](OrderedJson& d) { d["hardwareMatrix"]["macos"]["metal"]["capacityMetric"] = "UnifiedMemoryGiB"; })},
      {"models not an array", changed([](OrderedJson& d) { d["models"] = OrderedJson::object(); })},
      {"top level not an object", "[]"},
      {"nested past the readers' limit in a member it ignores",
       "{\"extra\": " + std::string(600, '[') + std::string(600, ']') + ", " + valid.substr(1)},
  };
  // The text must be non-empty as well, so the caller always gets something to show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_catalog(c.text);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<DesktopError::Json>()) << result.error().text();
    EXPECT_FALSE(result.error().text().empty());
  }
}

// Each block is one leniency that must still load.
TEST(ModelCatalogTest, DocumentsThatBendTheRulesStillLoad) {
  {
    // Unknown members are ignored at every level, including extra entries in "sources".
    SCOPED_TRACE("members no record lists, at every level");
    OrderedJson doc = valid_catalog();
    doc["extra"] = 1;
    doc["models"][0]["extra"] = {1, 2};
    doc["models"][0]["files"][0]["extra"] = nullptr;
    doc["models"][0]["files"][0]["sources"]["mirror"] = "x";
    doc["hardwareMatrix"]["extra"] = true;
    doc["hardwareMatrix"]["macos"]["metal"]["extra"] = "x";
    metal_tier(doc, 0)["extra"] = 0;
    metal_tier(doc, 0)["models"]["m-a"]["extra"] = "x";
    EXPECT_TRUE(parse_catalog(json::dump_compact(doc))) << error_text(parse_catalog(json::dump_compact(doc)));
  }
  {
    // Id comparison is case-sensitive, so "M-A" does not duplicate "m-a" and three models load.
    SCOPED_TRACE("ids that differ only in letter case are distinct");
    OrderedJson doc = valid_catalog();
    doc["models"].push_back(model_json("M-A", 1));
    auto catalog = parse_catalog(json::dump_compact(doc));
    ASSERT_TRUE(catalog) << error_text(catalog);
    EXPECT_EQ(catalog->models.size(), 3u);
  }
  {
    // Capacity 8 repeats across backends and platforms; the duplicate check applies only within
    // one profile.
    SCOPED_TRACE("one capacity under several backends and platforms");
    OrderedJson doc = valid_catalog();
    for (const char* platform : {"windows", "linux"}) {
      doc["hardwareMatrix"][platform]["cuda"]["tiers"].push_back(tier_json(8, "m-a", {{"m-a", {{"contextWindow", 1}}}}));
    }
    doc["hardwareMatrix"]["macos"]["other"] = profile_json("unifiedMemoryGiB", {tier_json(8, "m-b", {{"m-b", {{"contextWindow", 1}}}})});
    EXPECT_TRUE(parse_catalog(json::dump_compact(doc))) << error_text(parse_catalog(json::dump_compact(doc)));
  }
  {
    SCOPED_TRACE("fields read in any order, keys of maps in byte order whatever the document says");
    OrderedJson doc = valid_catalog();
    OrderedJson reversed = OrderedJson::object();
    // Rebuilds the top-level members in reverse order: hardwareMatrix, models, schemaVersion.
    for (auto it = doc.rbegin(); it != doc.rend(); ++it) reversed[it.key()] = *it;
    std::string text = json::dump_compact(reversed);
    auto catalog = parse_catalog(text);
    ASSERT_TRUE(catalog) << error_text(catalog);
    // The models array keeps its own order regardless of member order.
    EXPECT_EQ(catalog->models[0].id, "m-a");
    std::vector<std::string> ids;
    // Tier 1 of metal is the 16 GiB tier; its ids come out as m-a, m-b, which is also their byte
    // order.
    for (const auto& [id, profile] : catalog->hardware_matrix.macos.at("metal").tiers[1].models) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m-a", "m-b"}));
  }
}

// For a repeated map key, only the later entry is kept. The first "metal" has a bad metric, a
// repeated member and capacity 0, and none of that is reported. In the tier's models, "m" with 512
// replaces "m" with 0. A file list may be empty, and platforms may have no profiles.
TEST(ModelCatalogTest, ARepeatedMapKeyKeepsTheLaterEntry) {
  // The first "metal" profile is broken (and repeats a member of its own); only the later one counts.
  const std::string text = R"({"schemaVersion":2,
    "models":[{"id":"m","label":"M","description":"d","alias":"a","files":[]}],
    "hardwareMatrix":{
      "macos":{
        "metal":{"capacityMetric":"dedicatedVramGiB","capacityMetric":"x","tiers":[{"minCapacityGiB":0}]},
        "metal":{"capacityMetric":"unifiedMemoryGiB","tiers":[{"minCapacityGiB":4,"recommendedModelId":"m",
                 "models":{"m":{"contextWindow":0},"m":{"contextWindow":512}}}]}},
      "windows":{},"linux":{}}})";
  auto catalog = parse_catalog(text);
  ASSERT_TRUE(catalog) << error_text(catalog);
  const auto& macos = catalog->hardware_matrix.macos;
  ASSERT_EQ(macos.size(), 1u);
  EXPECT_EQ(macos.at("metal").capacity_metric, CapacityMetric::UnifiedMemoryGiB);
  ASSERT_EQ(macos.at("metal").tiers.size(), 1u);
  EXPECT_EQ(macos.at("metal").tiers[0].models.at("m").context_window, 512u);
  EXPECT_TRUE(catalog->hardware_matrix.windows.empty());
}

// Emptying both the models and the metal tiers leaves a catalog that still loads.
TEST(ModelCatalogTest, AnEmptyCatalogLoadsAndKnowsNoModel) {
  OrderedJson doc = valid_catalog();
  doc["models"] = OrderedJson::array();
  doc["hardwareMatrix"]["macos"]["metal"]["tiers"] = OrderedJson::array();
  auto catalog = parse_catalog(json::dump_compact(doc));
  ASSERT_TRUE(catalog) << error_text(catalog);
  // find_model_in works on a given catalog; an id it does not hold fails with "unknown model:
  // <id>".
  auto missing = find_model_in(*catalog, "m-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "unknown model: m-a");

  // With no models, a tier's own recommended model is unknown: the first id in byte order is named.
  doc["hardwareMatrix"]["macos"]["metal"]["tiers"] = {
      tier_json(8, "m-b", {{"m-b", {{"contextWindow", 1}}}, {"m-a", {{"contextWindow", 1}}}})};
  // The recommended "m-b" is listed in the tier, so that check passes. The unknown-id check then
  // names "m-a", the first key in byte order, because the catalog has no models.
  EXPECT_EQ(error_text(parse_catalog(json::dump_compact(doc))), "unknown model m-a in macos/metal hardware matrix");
}

// Reads the file in binary so the bytes compare exactly. A file that cannot be opened yields an
// empty string, which the next test's non-empty check catches.
std::string read_resource() {
  std::ifstream in(BRENVO_MODEL_CATALOG_JSON, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The compiled-in text must equal the resource file.
TEST(BuiltInCatalogTest, IsTheResourceDocumentByteForByte) {
  std::string resource = read_resource();
  ASSERT_FALSE(resource.empty());
  EXPECT_EQ(built_in_catalog_text(), resource);
  EXPECT_TRUE(resource.ends_with("}\n"));
  // Kept as written by the pretty printer: two-space indentation, members in declared order.
  auto ordered = json::parse_strict_ordered(resource);
  ASSERT_TRUE(ordered);
  // A strict ordered parse followed by a pretty dump and a newline must reproduce the file. Hand
  // edits in another layout would fail this check.
  EXPECT_EQ(json::dump_pretty(*ordered) + "\n", resource);
}

// Checks the built-in catalog against a table of expected values, in array order.
TEST(BuiltInCatalogTest, LoadsWithTheFourModelsAndPlainNames) {
  auto catalog = load_catalog();
  ASSERT_TRUE(catalog) << error_text(catalog);  // the load refuses ids and file names that are not plain names
  EXPECT_EQ(catalog->schema_version, 2u);
  struct Expected {
    const char* id;
    const char* label;
    const char* alias;
    const char* source_file_name;
    std::uint64_t size;
    const char* sha256;
    const char* hugging_face;
    const char* model_scope;
  };
  const Expected expected[] = {
      {"qwen3.5-2b-q4-k-m", "Qwen3.5 2B", "qwen3.5-2b", "Qwen3.5-2B-Q4_K_M.gguf", 1280835840,
       "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
       "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf",
       "https://modelscope.cn/models/unsloth/Qwen3.5-2B-GGUF/resolve/master/Qwen3.5-2B-Q4_K_M.gguf"},
      {"qwen3.5-4b-q4-k-m", "Qwen3.5 4B", "qwen3.5-4b", "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
       "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4",
       "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf",
       "https://modelscope.cn/models/unsloth/Qwen3.5-4B-GGUF/resolve/master/Qwen3.5-4B-Q4_K_M.gguf"},
      {"qwen3.5-9b-q4-k-m", "Qwen3.5 9B", "qwen3.5-9b", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464,
       "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8",
       "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q4_K_M.gguf",
       "https://modelscope.cn/models/unsloth/Qwen3.5-9B-GGUF/resolve/master/Qwen3.5-9B-Q4_K_M.gguf"},
      {"qwen3.8-27b-ud-q4-k-m", "Qwen3.8 27B", "qwen3.8-27b", "Qwen3.8-27B-UD-Q4_K_M.gguf", 16464440224,
       "322e194ff79741c7baa497c240f677f54b201b0efab44ca8e50f122b39123482",
       "https://huggingface.co/unsloth/Qwen3.8-27B-GGUF/resolve/4ca720788d1e01f1bff70c033e0d0028fd02e502/"
       "Qwen3.8-27B-UD-Q4_K_M.gguf",
       "https://modelscope.cn/models/unsloth/Qwen3.8-27B-GGUF/resolve/ba7608d4e5e1f3ea3d016cebd1c972c42686e9da/"
       "Qwen3.8-27B-UD-Q4_K_M.gguf"},
  };
  ASSERT_EQ(catalog->models.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& model = catalog->models[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(model.id, e.id);
    EXPECT_EQ(model.label, e.label);
    EXPECT_EQ(model.alias, e.alias);
    EXPECT_FALSE(model.description.empty());
    ASSERT_EQ(model.files.size(), 1u);
    // Every built-in file has role "model" and fileName "model.gguf"; the whole record is compared
    // at once.
    const ModelFile expected_file{"model", "model.gguf", e.source_file_name, {e.hugging_face, e.model_scope},
                                  e.size,  e.sha256};
    EXPECT_EQ(model.files[0], expected_file);
  }
  EXPECT_EQ(catalog->models[3].description, "For computers with at least 32 GB of memory.");

  const auto& macos = catalog->hardware_matrix.macos;
  ASSERT_EQ(macos.size(), 1u);
  const auto& metal = macos.at("metal");
  EXPECT_EQ(metal.capacity_metric, CapacityMetric::UnifiedMemoryGiB);
  ASSERT_EQ(metal.tiers.size(), 4u);
  // The last two tiers recommend the same model, but its context window grows from 65536 at 32 GiB
  // to 262144 at 48 GiB.
  const std::uint64_t capacities[] = {8, 16, 32, 48};
  const char* recommended[] = {"qwen3.5-4b-q4-k-m", "qwen3.5-9b-q4-k-m", "qwen3.8-27b-ud-q4-k-m", "qwen3.8-27b-ud-q4-k-m"};
  const std::size_t model_counts[] = {2, 3, 4, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(metal.tiers[i].min_capacity_gib, capacities[i]);
    EXPECT_EQ(metal.tiers[i].recommended_model_id, recommended[i]);
    EXPECT_EQ(metal.tiers[i].models.size(), model_counts[i]);
  }
  EXPECT_EQ(metal.tiers[0].models.at("qwen3.5-4b-q4-k-m").context_window, 65536u);
  EXPECT_EQ(metal.tiers[2].models.at("qwen3.8-27b-ud-q4-k-m").context_window, 65536u);
  EXPECT_EQ(metal.tiers[3].models.at("qwen3.8-27b-ud-q4-k-m").context_window, 262144u);
  // Windows and linux_ each have one cuda profile with no tiers.
  for (const auto* platform : {&catalog->hardware_matrix.windows, &catalog->hardware_matrix.linux_}) {
    ASSERT_EQ(platform->size(), 1u);
    EXPECT_EQ(platform->at("cuda").capacity_metric, CapacityMetric::DedicatedVramGiB);
    EXPECT_TRUE(platform->at("cuda").tiers.empty());
  }
}

// Lookup uses the exact id: a different case, a leading or trailing space, or an empty id all
// fail.
TEST(BuiltInCatalogTest, FindModelMatchesTheIdExactly) {
  auto model = find_model("qwen3.8-27b-ud-q4-k-m");
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(model->label, "Qwen3.8 27B");
  ASSERT_EQ(model->files.size(), 1u);
  EXPECT_EQ(model->files[0].size, 16464440224u);
  // The model has a single file, so model_total_size equals that file's size.
  EXPECT_EQ(model_total_size(*model), 16464440224u);

  for (const char* id : {"QWEN3.8-27B-UD-Q4-K-M", " qwen3.8-27b-ud-q4-k-m", "qwen3.8-27b-ud-q4-k-m ", ""}) {
    auto missing = find_model(id);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<DesktopError::Message>());
    EXPECT_EQ(missing.error().text(), std::string("unknown model: ") + id);
  }
}

// entry is a plain Json rather than an OrderedJson, so dump_compact lists keys sorted by bytes:
// fileName, role, sha256, size, sourceFileName, sources.
TEST(BuiltInCatalogTest, AFileObjectOfAReplyListsItsKeysInByteOrder) {
  auto model = find_model("qwen3.5-2b-q4-k-m");
  ASSERT_TRUE(model);
  json::Json entry = json::Json::object();
  write_model_definition(entry, *model);
  EXPECT_EQ(json::dump_compact(entry["files"][0]),
            R"({"fileName":"model.gguf","role":"model","sha256":"aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",)"
            R"("size":1280835840,"sourceFileName":"Qwen3.5-2B-Q4_K_M.gguf","sources":{"huggingFace":)"
            R"("https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf","modelScope":)"
            R"("https://modelscope.cn/models/unsloth/Qwen3.5-2B-GGUF/resolve/master/Qwen3.5-2B-Q4_K_M.gguf"}})");
  EXPECT_EQ(entry["alias"], "qwen3.5-2b");
  EXPECT_EQ(entry.size(), 5u);  // id, label, description, alias, files
}

// While the guard lives, find_model and load_catalog use its text instead of the built-in one.
TEST(CatalogOverrideTest, ATestCatalogReplacesTheBuiltInOneUntilItsGuardGoes) {
  OrderedJson doc = valid_catalog();
  {
    testing::ScopedModelCatalog scoped(json::dump_compact(doc));
    auto model = find_model("m-b");
    ASSERT_TRUE(model) << model.error().text();
    EXPECT_EQ(model->files[0].sources.hugging_face, "https://hf.example/m-b");
    EXPECT_FALSE(find_model("qwen3.5-2b-q4-k-m"));
  }
  EXPECT_TRUE(find_model("qwen3.5-2b-q4-k-m"));
  {
    // "{}" lacks required members, so loading fails with a Json error, and find_model does not
    // fall back to the built-in catalog.
    testing::ScopedModelCatalog scoped("{}");
    auto broken = load_catalog();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<DesktopError::Json>());
    EXPECT_FALSE(find_model("m-b"));
  }
}

}  // namespace
}  // namespace brenvo
