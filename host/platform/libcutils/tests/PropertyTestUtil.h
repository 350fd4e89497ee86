// A throw-away instance folder for the property tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

class TempInstance {
  public:
    TempInstance() {
        char tmpl[] = "/tmp/qvhw-props-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) mDir = tmpl;
        EXPECT_FALSE(mDir.empty());
    }
    ~TempInstance() {
        std::string cmd = "rm -rf '" + mDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    const std::string& dir() const { return mDir; }

    // Writes a file inside the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string path = mDir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

  private:
    std::string mDir;
};
