// The complete client of docs/clients.md, built exactly as the page writes it (with this
// build's qvhw-client.pc) and run against the demo board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board.h"

namespace {

using namespace qvhw::e2e;

// The `count`-th fenced block of `kind` ("cpp", "sh") after `heading`, without its fences.
std::string block(const std::string& page, const std::string& heading, const std::string& kind,
                  int count = 0) {
    size_t at = page.find(heading);
    if (at == std::string::npos) return "";
    for (int i = 0;; ++i) {
        at = page.find("```" + kind + "\n", at);
        if (at == std::string::npos) return "";
        at += kind.size() + 4;
        size_t end = page.find("```\n", at);
        if (end == std::string::npos) return "";
        if (i == count) return page.substr(at, end - at);
        at = end + 4;
    }
}

TEST(ClientsDoc, TheCompleteClientBuildsInOneLineAndRuns) {
    const std::string page = readFile(sourceDir() + "/docs/clients.md");
    const std::string heading = "### A complete client";
    const std::string source = block(page, heading, "cpp");
    const std::string build = block(page, heading, "sh");
    ASSERT_FALSE(source.empty()) << "docs/clients.md has no client example";
    ASSERT_NE(build.find("$(pkg-config --cflags --libs qvhw-client)"), std::string::npos) << build;

    TempDir dir;
    {
        FILE* f = fopen((dir.path() + "/client.cpp").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(source.c_str(), f);
        fclose(f);
    }
    // Every line as written but the one that says where the reader's tree is: that is
    // set for the script instead.
    std::string script = "set -e\ncd '" + dir.path() + "'\n";
    for (const std::string& line : lines(build)) {
        if (line.rfind("export PKG_CONFIG_PATH=", 0) != 0) script += line + "\n";
    }
    Result built = run({"bash", "-c", script}, {{"PKG_CONFIG_PATH", QVHW_PKGCONFIG_DIR}}, 120000);
    ASSERT_EQ(built.exitCode, 0) << script << built.out << built.err;

    Board board;
    ASSERT_TRUE(board.start({"com.qv.hardwareInfo.IHardwareInfoService"}));
    Result client = run({dir.path() + "/client"}, {{"QVHW_DEVICE", board.runDir()}});
    EXPECT_EQ(client.exitCode, 0) << client.err;
    Result expected = board.ctl({"hwinfo"});
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    EXPECT_EQ(client.out, expected.out);
    EXPECT_EQ(lines(client.out).size(), 11u) << client.out;
    EXPECT_TRUE(board.stopCleanly());

    // Where no board runs, the client gives up by its own deadline rather than waiting
    // for a service manager for ever.
    TempDir nowhere;
    Result alone = run({dir.path() + "/client"}, {{"QVHW_DEVICE", nowhere.path()}}, 60000);
    EXPECT_EQ(alone.exitCode, 1) << alone.err;
    EXPECT_NE(alone.err.find("client: the board did not answer"), std::string::npos) << alone.err;
}

}  // namespace
