#pragma once
// Reads a written content-security policy back into its directives, so tests can check sources by name.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::framework::testing {

// Directive name -> its sources, in order. A directive written twice fails the test.
inline std::map<std::string, std::vector<std::string>> directives_of(const std::string& policy) {
    std::map<std::string, std::vector<std::string>> out;
    std::stringstream directives(policy);
    std::string directive;
    while (std::getline(directives, directive, ';')) {
        std::stringstream words(directive);
        std::string name, word;
        words >> name;
        if (name.empty()) continue;
        EXPECT_FALSE(out.contains(name)) << "directive written twice: " << name;
        auto& sources = out[name];
        while (words >> word) sources.push_back(word);
    }
    return out;
}

}  // namespace ostrel::framework::testing
