#pragma once

#include <sstream>
#include <string>
#include <vector>

// Remembers what had been written each time the stream was flushed.
class flush_recorder : public std::stringbuf {
public:
    std::vector<std::string> flushed;

    // What the flushes would have been, had every line been flushed as it ended and nothing else.
    [[nodiscard]] std::vector<std::string> onePerLine() const
    {
        std::vector<std::string> expected;
        const std::string text = str();
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', end + 1)) {
            expected.push_back(text.substr(0, end + 1));
        }
        return expected;
    }

protected:
    int sync() override
    {
        flushed.push_back(str());
        return 0;
    }
};
