/*
 * Stores what a run keeps of its lines. LineLog copies each result line's text into large char
 * blocks and keeps, per line, a small entry with the block index, offset, size, status and arrival
 * time; operator[] turns an entry back into a KeptLine that points into its block. ConsoleLog
 * fills its head until the first line that does not fit, then keeps a rolling tail bounded by line
 * count and bytes, counting the lines it drops. ConsoleLog also remembers the last error-level
 * line, for last_error_words.
 */
#include "line_log.h"

#include <cstring>

#include "common/console.h"

namespace quillbench {

namespace {

// Blocks start small (most tests write a few lines) and double up to this.
constexpr size_t first_block = 1024, largest_block = 1 << 20;

// A text shorter than the prefix compares unequal, so it never matches.
bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

} // namespace

void LineLog::add(int status, bool has_text, std::string_view text, double at)
{
    size_t need = text.size() + 1; // and its NUL
    // A new block is opened only when the last one lacks room for this text plus its NUL. Filled
    // blocks are never resized, and their arrays stay put when blocks_ grows, so the text pointers
    // of earlier KeptLines stay valid for the log's life.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
        // Capacities run 1024, 2048 and so on up to 1 MiB. A longer line gets a block of exactly
        // its size: a 70000-byte text gets 70001 bytes.
        size_t capacity = blocks_.empty() ? first_block : std::min(largest_block, blocks_.back().capacity * 2);
        if (capacity < need)
            capacity = need;
        Block block;
        block.data = std::make_unique<char[]>(capacity);
        block.capacity = capacity;
        blocks_.push_back(std::move(block));
    }
    Block &block = blocks_.back();
    memcpy(block.data.get() + block.used, text.data(), text.size());
    block.data[block.used + text.size()] = '\0';
    // Block index, offset and size are kept as 32 bits and the status as 8 bits to keep each entry
    // small.
    entries_.push_back({at, static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.used),
                        static_cast<uint32_t>(text.size()), static_cast<uint8_t>(status), has_text});
    block.used += need;
    text_bytes_ += text.size();
}

KeptLine LineLog::operator[](size_t i) const
{
    const Entry &e = entries_[i];
    KeptLine line;
    line.status = e.status;
    line.has_text = e.has_text;
    // The terminator written in add makes this pointer usable as a C string.
    line.text = blocks_[e.block].data.get() + e.offset;
    line.size = e.size;
    line.at = e.at;
    return line;
}

void ConsoleLog::add(std::string text, double at)
{
    total_++;
    // Any level prefix marks the program as prefixed, so last_error_words stops falling back to
    // the last line, even when no error has come.
    if (starts_with(text, console_error_prefix)) {
        last_error_ = text.substr(strlen(console_error_prefix));
        prefixed_ = true;
    } else if (starts_with(text, console_msg_prefix) || starts_with(text, console_warn_prefix) ||
               starts_with(text, console_debug_prefix)) {
        prefixed_ = true;
    }
    // The head takes lines only until the first line goes to the tail. After that the head is
    // closed, even if later lines would fit it.
    if (tail_.empty() && head_.size() < head_lines && head_size_ + text.size() <= head_bytes) {
        head_size_ += text.size();
        head_.push_back({std::move(text), at});
        return;
    }
    tail_size_ += text.size();
    tail_.push_back({std::move(text), at});
    // Drops the oldest tail lines, but always keeps the newest one, even if it alone exceeds
    // tail_bytes.
    while (tail_.size() > tail_lines || (tail_size_ > tail_bytes && tail_.size() > 1)) {
        tail_size_ -= tail_.front().text.size();
        tail_.pop_front();
        left_out_++;
    }
}

const ConsoleLine *ConsoleLog::last() const
{
    if (!tail_.empty())
        return &tail_.back();
    return head_.empty() ? nullptr : &head_.back();
}

std::string ConsoleLog::last_error_words() const
{
    // For a prefixed program with no error line, this returns the empty string.
    if (!last_error_.empty() || prefixed_)
        return last_error_;
    const ConsoleLine *line = last();
    return line != nullptr ? line->text : "";
}

} // namespace quillbench
