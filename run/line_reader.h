// Lines out of a byte stream, bounded: the result pipe as quillbench reads
// it and a program's console as its case runner reads it. A line longer
// than line_limit bytes is cut: the first line_limit bytes are kept, followed
// by a mark that says how many were dropped, and reading goes on after the
// next line feed. Uses nothing but the C and C++ standard libraries: the
// case runner runs on the board.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quillbench {

inline constexpr size_t line_limit = 64 * 1024;

// " [... N bytes dropped]": what ends a line that was cut.
std::string cut_mark(size_t dropped);

class LineReader {
public:
    // Takes in bytes and calls emit(const std::string &) for every line they
    // complete, without its line feed.
    template <class Emit> void add(const char *data, size_t size, Emit &&emit)
    {
        while (size > 0) {
            const char *nl = static_cast<const char *>(memchr(data, '\n', size));
            size_t part = nl != nullptr ? static_cast<size_t>(nl - data) : size;
            keep(data, part);
            if (nl == nullptr)
                return;
            finish();
            emit(static_cast<const std::string &>(line_));
            line_.clear();
            data += part + 1;
            size -= part + 1;
        }
    }

    // True while part of a line waits for its line feed.
    bool pending() const { return !line_.empty() || dropped_ > 0; }
    // The part kept so far of the line that waits.
    const std::string &partial() const { return line_; }
    // The line that waits, ended here as if its line feed had come (cut as
    // any other); the reader is empty afterwards.
    std::string take_rest()
    {
        finish();
        std::string rest;
        rest.swap(line_);
        return rest;
    }

private:
    void keep(const char *data, size_t size)
    {
        size_t room = line_.size() < line_limit ? line_limit - line_.size() : 0;
        size_t take = size < room ? size : room;
        line_.append(data, take);
        dropped_ += size - take;
    }
    void finish()
    {
        if (dropped_ > 0)
            line_ += cut_mark(dropped_);
        dropped_ = 0;
    }

    std::string line_;
    size_t dropped_ = 0;
};

} // namespace quillbench
