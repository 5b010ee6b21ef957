// The generator run on page folders made in the test: inline-script hashes, build settings, and
// the inputs it must refuse.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "status_page/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder holding a pages directory. write fills it and generate
// runs the tool on it, so tests never see one another's files.
class PageTableTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brenvo-page-table-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and returns nullptr on failure; the assertion ends
    // SetUp before root_ is ever used.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "pages");
  }
  // TearDown runs even when a test fails, so the folder is removed either way.
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& content) {
    fs::path path = root_ / "pages" / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" exactly as written, which the carriage-return test depends on.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Runs the generator; its exit status, with the generated source in output_.
  int generate(const std::string& extra = "") {
    fs::path out = root_ / "table.cpp";
    // Both paths are quoted for the shell. extra goes in unquoted so it can carry several options,
    // and standard error is thrown away.
    std::string command = std::string("'") + BRENVO_PAGE_TABLE_TOOL + "' --pages '" + (root_ / "pages").string() +
                          "' --output '" + out.string() + "' " + extra + " 2>/dev/null";
    int status = std::system(command.c_str());
    // When the tool writes no file, output_ is empty, so every find in the test misses.
    output_ = fs::exists(out) ? brenvo::testing::read_bytes(out.string()) : "";
    // A tool stopped by a signal gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
  std::string output_;
};

// An uppercase SCRIPT with an attribute still counts as inline. A script with src adds no inline
// hash, and <scripts> is not a script at all. a.js is hashed as a file in its own right.
TEST_F(PageTableTool, hashesInlineScriptsOfEachDocumentButNotScriptsWithASource) {
  write("index.html",
        "<!doctype html><script>alert(1)</script><script type=\"module\" src=\"./a.js\"></script>"
        "<SCRIPT nonce=x>b()</SCRIPT><scripts>not a script</scripts>");
  write("sub/page.html", "<!doctype html><p>no scripts");
  write("a.js", "export {};\n");
  ASSERT_EQ(generate(), 0);
  using brenvo::testing::sha256_hash_source;
  EXPECT_NE(output_.find(sha256_hash_source("alert(1)")), std::string::npos);
  EXPECT_NE(output_.find(sha256_hash_source("b()")), std::string::npos);
  EXPECT_NE(output_.find(sha256_hash_source("export {};\n")), std::string::npos);
  // The script with src has an empty body, and no hash of empty content may appear.
  EXPECT_EQ(output_.find(sha256_hash_source("")), std::string::npos);
  EXPECT_EQ(output_.find(sha256_hash_source("not a script")), std::string::npos);
  // A document without inline scripts still gets an entry, with an empty set.
  EXPECT_NE(output_.find("{\"/sub/page.html\", {}}"), std::string::npos);
}

TEST_F(PageTableTool, leavesHiddenFilesOut) {
  write("index.html", "<!doctype html>");
  write(".index.html.swp", "editor state");
  ASSERT_EQ(generate(), 0);
  EXPECT_NE(output_.find("\"/index.html\""), std::string::npos);
  // Names that start with a dot are skipped, so "swp" appears nowhere in the output.
  EXPECT_EQ(output_.find("swp"), std::string::npos);
}

TEST_F(PageTableTool, refusesScriptsWithCarriageReturnsAndSettingsThatNoFileUses) {
  write("index.html", "<!doctype html>");
  write("a.js", "const url = \"@URL@\";\n");
  EXPECT_EQ(generate("--define URL=https://example.invalid/"), 0);
  // A --define that no file uses makes the tool exit with 1, even when the other define is used.
  EXPECT_EQ(generate("--define URL=https://example.invalid/ --define UNUSED=1"), 1);
  write("a.js", "const url = \"@URL@\";\r\n");
  // A script with a carriage return is refused, even with a valid define.
  EXPECT_EQ(generate("--define URL=https://example.invalid/"), 1);
}

}  // namespace
