// What a run keeps of each test's lines. Result lines are kept whole (the
// reports hold every one) but compactly: their texts side by side in a few
// large blocks, and per line its status, arrival time and where its text
// is. Console lines are kept up to a bound: the first ones and the last
// ones, with a count of those left out between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillbench {

// One result line of a test, as kept.
struct KeptLine {
    int status = 0;
    bool has_text = false;
    const char *text = ""; // NUL-terminated; empty when the line has none
    size_t size = 0;       // of text
    double at = 0;         // seconds since the run started
    std::string_view view() const { return {text, size}; }
};

class LineLog {
public:
    LineLog() = default;
    LineLog(LineLog &&) = default;
    LineLog &operator=(LineLog &&) = default;
    LineLog(const LineLog &) = delete;
    LineLog &operator=(const LineLog &) = delete;

    void add(int status, bool has_text, std::string_view text, double at);
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    KeptLine operator[](size_t i) const;
    KeptLine front() const { return (*this)[0]; }
    KeptLine back() const { return (*this)[entries_.size() - 1]; }
    // Bytes of text kept, for the record.
    size_t text_bytes() const { return text_bytes_; }

    class iterator {
    public:
        iterator(const LineLog *log, size_t i) : log_(log), i_(i) {}
        KeptLine operator*() const { return (*log_)[i_]; }
        iterator &operator++()
        {
            i_++;
            return *this;
        }
        bool operator!=(const iterator &other) const { return i_ != other.i_; }

    private:
        const LineLog *log_;
        size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, entries_.size()}; }

private:
    struct Entry {
        double at;
        uint32_t block;
        uint32_t offset;
        uint32_t size;
        uint8_t status;
        bool has_text;
    };
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0, capacity = 0;
    };
    std::vector<Entry> entries_;
    std::vector<Block> blocks_;
    size_t text_bytes_ = 0;
};

struct ConsoleLine {
    std::string text; // without the line feed
    double at = 0;
};

class ConsoleLog {
public:
    // The bounds: the first head_lines lines and the last tail_lines, each
    // part within its bytes.
    static constexpr size_t head_lines = 200, head_bytes = 1 << 20;
    static constexpr size_t tail_lines = 800, tail_bytes = 2 << 20;

    void add(std::string text, double at);
    // Lines of the program's console, and how many of them are not kept.
    size_t total() const { return total_; }
    size_t left_out() const { return left_out_; }
    const std::vector<ConsoleLine> &head() const { return head_; }
    const std::deque<ConsoleLine> &tail() const { return tail_; }
    bool empty() const { return total_ == 0; }
    // The latest line; null when there is none.
    const ConsoleLine *last() const;
    // What the program last said was wrong: its last error-level line
    // without the prefix; for a program whose lines carry no level prefix,
    // its last line. Empty when it said nothing of the kind.
    std::string last_error_words() const;

private:
    std::vector<ConsoleLine> head_;
    std::deque<ConsoleLine> tail_;
    size_t head_size_ = 0, tail_size_ = 0; // bytes
    size_t total_ = 0, left_out_ = 0;
    std::string last_error_;
    bool prefixed_ = false; // a line carried a level prefix
};

} // namespace quillbench
