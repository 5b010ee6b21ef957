/*
 * Tests the installation record that marks a downloaded model as installed: its exact text,
 * writing it next to the model files, the strict check that decides whether a model counts as
 * installed, and reading the older selection file. The sandbox-based fixture puts a two-file model
 * under a home directory inside the sandbox root. It lays out files of catalog size without
 * writing data and writes records either from an edited JSON tree or as raw text. The table-driven
 * test wipes the home directory before every case, so each case's arrange step alone decides the
 * outcome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "features/local_models/installation.hpp"
#include "support/desktop_log.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

// Builds a catalog file entry with two fixed source URLs, so tests vary only role, name, size and
// digest.
ModelFile file_of(std::string role, std::string name, std::uint64_t size, std::string sha256) {
  return ModelFile{std::move(role), std::move(name), name + ".src", {"https://hf.example/x", "https://ms.example/x"},
                   size,            std::move(sha256)};
}

// The model every fixture test uses unless it replaces model_: a 3000-byte model file and a
// 10-byte projector, each with a 64-character single-letter digest.
ModelDefinition two_file_model() {
  return ModelDefinition{"m-two", "Two", "Two files", "two",
                         {file_of("model", "model.gguf", 3000, std::string(64, 'a')),
                          file_of("projector", "mmproj.gguf", 10, std::string(64, 'b'))}};
}

// Makes a file of exactly `size` bytes without writing them (sparse past 4 GiB).
void make_file_of_size(const fs::path& path, std::uint64_t size) {
  // Parents are created so files can be laid out before the model directory exists.
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An ASSERT in a void helper returns only from the helper; the calling test keeps running with
  // the failure recorded.
  ASSERT_GE(fd, 0);
  // O_TRUNC followed by ftruncate sets the length exactly, so calling again on an existing file
  // shrinks or grows it; the one-byte-short and one-byte-long cases rely on this.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// root is made public because the case table's lambdas receive an InstallationTest& and call
// root() and the other helpers from outside the class.
class InstallationTest : public testing::Sandbox {
 public:  // the case table's steps reach these through a reference
  using testing::Sandbox::root;
  fs::path home() const { return root() / "zelk"; }
  // The model directory comes from model_dir for the current model_ id, so replacing model_ moves
  // dir() and record() with it.
  fs::path dir() const { return model_dir(home(), model_.id); }
  fs::path record() const { return dir() / "installation.json"; }

  // Gives every file of model_ its exact catalog size, the baseline that most cases then damage
  // one way.
  void install_files() {
    for (const auto& file : model_.files) make_file_of_size(dir() / file.file_name, file.size);
  }
  void write_record(const std::string& text) { write(record(), text); }
  // Renders the record for model_ with a fixed timestamp and parses it back into an order-keeping
  // tree, so a case can change one member and rewrite the rest unchanged and in order; value()
  // throws if the round trip fails.
  json::OrderedJson record_json() const {
    return json::parse_strict_ordered(render_installation(make_installation(model_, 1700000000))).value();
  }
  void write_record_json(const json::OrderedJson& doc) { write_record(json::dump_pretty(doc)); }

  ModelDefinition model_ = two_file_model();
};

// Pins the text byte for byte: two-space indent, member order, a size past 32 bits printed in
// full, a quote in the digest escaped, an empty file list as [] and no trailing newline.
TEST_F(InstallationTest, TheRecordIsWrittenInItsTextForm) {
  ModelDefinition one{"m", "M", "d", "a", {file_of("model", "model.gguf", 16464440224, "ab\"c")}};
  EXPECT_EQ(render_installation(make_installation(one, 42)),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"modelId\": \"m\",\n"
            "  \"installedAtUnix\": 42,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"role\": \"model\",\n"
            "      \"fileName\": \"model.gguf\",\n"
            "      \"size\": 16464440224,\n"
            "      \"sha256\": \"ab\\\"c\"\n"
            "    }\n"
            "  ]\n"
            "}");
  ModelDefinition none{"m", "M", "d", "a", {}};
  EXPECT_EQ(render_installation(make_installation(none, 0)),
            "{\n  \"schemaVersion\": 1,\n  \"modelId\": \"m\",\n  \"installedAtUnix\": 0,\n  \"files\": []\n}");
}

TEST_F(InstallationTest, AWrittenRecordMakesTheModelInstalled) {
  install_files();
  EXPECT_FALSE(is_model_installed(home(), model_));
  // Taken before the write, so installed_at_unix >= before shows the record is stamped with the
  // current time.
  auto before = unix_seconds_now();
  ASSERT_TRUE(write_installation(home(), model_));
  EXPECT_TRUE(is_model_installed(home(), model_));
  std::string text = read(record());
  EXPECT_FALSE(text.ends_with("\n"));
  auto parsed = parse_installation(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The stored entries must equal installed_files(model_), which is the same value the installed
  // check compares against.
  EXPECT_EQ(parsed->files, installed_files(model_));
  EXPECT_GE(parsed->installed_at_unix, before);
}

TEST_F(InstallationTest, AnUnwritableRecordIsAFileErrorNamingIt) {
  // The model directory is missing: the record cannot be placed.
  auto result = write_installation(home(), model_);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<DesktopError::File>());
  // The error text names the record's full path after a fixed prefix, so a user can tell which
  // file failed.
  EXPECT_TRUE(result.error().text().starts_with("install model marker (" + record().string() + "): "))
      << result.error().text();
}

TEST_F(InstallationTest, TheInstalledTestAcceptsOnlyACompleteMatchingInstallation) {
  // arrange builds the on-disk state from nothing; installed is the expected answer of
  // is_model_installed.
  struct Case {
    const char* name;
    std::function<void(InstallationTest&)> arrange;
    bool installed;
  };
  // For cases that change a member's value: installs all files, edits the parsed record, then
  // writes it back.
  auto with_record = [](std::function<void(json::OrderedJson&)> change) {
    return [change](InstallationTest& t) {
      t.install_files();
      json::OrderedJson doc = t.record_json();
      change(doc);
      t.write_record_json(doc);
    };
  };
  // For cases a tree cannot express, such as repeated members, bad bytes, a byte-order mark or
  // trailing text: edits the pretty-printed record text directly.
  auto with_text = [](std::function<std::string(std::string)> change) {
    return [change](InstallationTest& t) {
      t.install_files();
      t.write_record(change(json::dump_pretty(t.record_json())));
    };
  };
  const Case cases[] = {
      {"complete", with_record([](json::OrderedJson&) {}), true},
      {"files present, no record", [](InstallationTest& t) { t.install_files(); }, false},
      {"record, one file missing",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         fs::remove(t.dir() / "mmproj.gguf");
       },
       false},
      {"a file one byte short",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         // Truncates the existing 3000-byte file to 2999, so only the size disagrees with the
         // record.
         make_file_of_size(t.dir() / "model.gguf", 2999);
       },
       false},
      {"a file one byte long",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         make_file_of_size(t.dir() / "mmproj.gguf", 11);
       },
       false},
      {"a directory where a file should be",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         fs::remove(t.dir() / "mmproj.gguf");
         // The path exists but is a directory, which the check rejects even though the name
         // matches.
         fs::create_directory(t.dir() / "mmproj.gguf");
       },
       false},
      {"a link to a file of the catalog size",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         // A link whose target has the catalog size of 3000 still counts as installed, so links
         // are followed rather than refused.
         make_file_of_size(t.root() / "elsewhere.bin", 3000);
         fs::remove(t.dir() / "model.gguf");
         fs::create_symlink(t.root() / "elsewhere.bin", t.dir() / "model.gguf");
       },
       true},
      {"a broken link",
       [](InstallationTest& t) {
         t.install_files();
         t.write_record_json(t.record_json());
         fs::remove(t.dir() / "model.gguf");
         // The link's target is never created, so following it finds nothing and the model is not
         // installed.
         fs::create_symlink(t.root() / "gone.bin", t.dir() / "model.gguf");
       },
       false},
      {"record is not JSON", with_text([](std::string) { return std::string("{\"schemaVersion\": 1,"); }), false},
      {"record is empty", with_text([](std::string) { return std::string(); }), false},
      {"record is a directory",
       [](InstallationTest& t) {
         t.install_files();
         fs::create_directories(t.record());
       },
       false},
      {"byte-order mark", with_text([](std::string s) { return "\xEF\xBB\xBF" + s; }), false},
      {"trailing text", with_text([](std::string s) { return s + "\nx"; }), false},
      {"trailing whitespace", with_text([](std::string s) { return " \r\n\t" + s + " \r\n\t"; }), true},
      {"invalid UTF-8", with_text([](std::string s) { return s.replace(s.find("m-two"), 1, "\xFF"); }), false},
      {"a member given twice",
       with_text([](std::string s) { return s.replace(s.find("\"modelId\""), 0, "\"modelId\": \"m-two\",\n  "); }),
       false},
      {"a member of an entry given twice",
       with_text([](std::string s) { return s.replace(s.find("\"fileName\""), 0, "\"size\": 3000, "); }), false},
      {"schema 2", with_record([](json::OrderedJson& d) { d["schemaVersion"] = 2; }), false},
      {"model id in other letters", with_record([](json::OrderedJson& d) { d["modelId"] = "M-TWO"; }), false},
      {"digest in upper case",
       with_record([](json::OrderedJson& d) { d["files"][0]["sha256"] = std::string(64, 'A'); }), false},
      {"entry with another size",
       with_record([](json::OrderedJson& d) { d["files"][0]["size"] = 2999; }), false},
      {"entry with another role",
       with_record([](json::OrderedJson& d) { d["files"][1]["role"] = "model"; }), false},
      {"no entries", with_record([](json::OrderedJson& d) { d["files"] = json::OrderedJson::array(); }), false},
      {"missing installedAtUnix", with_record([](json::OrderedJson& d) { d.erase("installedAtUnix"); }), false},
      {"installedAtUnix null", with_record([](json::OrderedJson& d) { d["installedAtUnix"] = nullptr; }), false},
      {"negative size", with_record([](json::OrderedJson& d) { d["files"][1]["size"] = -10; }), false},
      {"entries listed twice, in another order, with extras",
       with_record([](json::OrderedJson& d) {
         // Entries repeated, reordered and mixed with an unknown entry still pass, while the
         // no-entries, changed-size and changed-role cases fail, so each catalog file must be
         // matched by some entry and extra entries are ignored.
         auto files = d["files"];
         d["files"] = {files[1], files[0], files[1], {{"role", "x"}, {"fileName", "y"}, {"size", 1}, {"sha256", "z"}}};
       }),
       true},
      {"members no record lists",
       with_record([](json::OrderedJson& d) {
         // Unknown members, at the top level and inside an entry and even when null, do not affect
         // the result.
         d["note"] = {1, 2};
         d["files"][0]["note"] = nullptr;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping home before each case keeps files and records from the previous case from leaking
    // into the next.
    fs::remove_all(home());
    c.arrange(*this);
    EXPECT_EQ(is_model_installed(home(), model_), c.installed);
  }
}

TEST_F(InstallationTest, SizesPastFourGiBAreComparedExactly) {
  const std::uint64_t big = (std::uint64_t{1} << 32) + 5;  // 4 GiB + 5: wraps to 5 in 32 bits
  model_ = ModelDefinition{"m-big", "Big", "d", "big", {file_of("model", "model.gguf", big, std::string(64, 'c'))}};
  write_record(render_installation(make_installation(model_, 1)));
  // 5 catches a size cut to 32 bits, and big-1 and big+1 catch an off-by-one; each pass resizes
  // the same file in place.
  for (std::uint64_t size : {std::uint64_t{5}, big - 1, big + 1}) {
    make_file_of_size(dir() / "model.gguf", size);
    EXPECT_FALSE(is_model_installed(home(), model_)) << size;
  }
  make_file_of_size(dir() / "model.gguf", big);
  EXPECT_TRUE(is_model_installed(home(), model_));
}

TEST_F(InstallationTest, TheLegacySelectionIsReadOnlyFromAWellFormedSchemaOneFile) {
  // read_legacy_selection takes no path and finds the file through ZELK_HOME, so it is pointed at
  // the sandbox home.
  set_env("ZELK_HOME", home().string());
  const fs::path selection = models_dir(home()) / "brenvo-selection.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::optional<std::string> selected;
  };
  // A selection is returned only from a JSON object with schemaVersion 1 and exactly one modelId.
  // The id is returned unchanged, even when empty or unknown to any catalog, and extra members are
  // allowed.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a catalog model", R"({"schemaVersion":1,"modelId":"qwen3.5-9b-q4-k-m"})", "qwen3.5-9b-q4-k-m"},
      {"an empty id", R"({"modelId":"","schemaVersion":1,"other":true})", ""},
      {"an id no catalog has", R"({"schemaVersion":1,"modelId":"whatever"})", "whatever"},
      {"schema 2", R"({"schemaVersion":2,"modelId":"m"})", std::nullopt},
      {"missing id", R"({"schemaVersion":1})", std::nullopt},
      {"id repeated", R"({"schemaVersion":1,"modelId":"a","modelId":"b"})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"schemaVersion\":1,\"modelId\":\"m\"}", std::nullopt},
      {"not JSON", "schemaVersion: 1", std::nullopt},
      {"an array", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove on a missing path returns false without throwing, so this also resets the no-file
    // case.
    fs::remove(selection);
    if (c.text) write(selection, *c.text);
    EXPECT_EQ(read_legacy_selection(), c.selected);
  }
}

}  // namespace
}  // namespace brenvo
