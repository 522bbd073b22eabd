// One caller's side of the board, whatever way they came in: the line editor
// and its echo, the output filter of their terminal, and the bytes queued for
// them. A way in hands a Session the data its protocol carried (commands
// already taken out) and writes out what the session queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/core/keys.h"
#include "board/core/line_editor.h"
#include "board/terminal/detect.h"
#include "board/terminal/terminal.h"

namespace board {

// Bytes ready for the wire, immutable once made, shared by every caller they
// are queued for (a teleconference line goes to a whole room) and by the
// writes under way that point into them. A chunk is made, shared and freed
// on its loop's thread only, so its count of holders is a plain one: an
// atomic count costs a busy room a tenth of its time.
class Chunk {
 public:
  Chunk() = default;
  Chunk(std::nullptr_t) {}  // none, as a null pointer would say
  static Chunk of(std::string bytes) {
    Chunk c;
    c.block_ = new Block{std::move(bytes), 1};
    return c;
  }
  Chunk(const Chunk& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) ++block_->holders;
  }
  Chunk(Chunk&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Chunk& operator=(Chunk other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Chunk() {
    if (block_ != nullptr && --block_->holders == 0) delete block_;
  }
  const std::string& operator*() const { return block_->bytes; }
  const std::string* operator->() const { return &block_->bytes; }
  explicit operator bool() const { return block_ != nullptr; }
  // The same bytes, not merely equal ones.
  friend bool operator==(const Chunk& a, const Chunk& b) { return a.block_ == b.block_; }

 private:
  struct Block {
    const std::string bytes;
    size_t holders;
  };
  Block* block_ = nullptr;
};

// How a way in carries the board's screen bytes: telnet doubles IAC (byte
// 255); SSH and the web carry them as they are.
enum class Framing : uint8_t { raw, telnet };

// The screen bytes as the wire carries them.
std::string frame(Framing framing, std::string_view screen);

// What waits to go out to one caller: chunks shared with others and bytes of
// their own, in order. A way in takes a view of what has not been started
// (gather), and reports what the wire took (written); the chunks it started
// stay in the queue until then, so that the queue's size is every byte the
// caller has not read yet.
class OutputQueue {
 public:
  void append(std::string_view bytes);  // bytes of this caller's own
  void push(Chunk chunk);
  // Bytes waiting, started or not.
  size_t size() const { return size_; }
  // Bytes that went out, ever.
  uint64_t total_written() const { return total_written_; }
  bool empty() const { return size_ == 0; }
  // Up to max pieces not yet started, which are marked started; each view
  // stays valid while its chunk is held (pieces hands the chunks over).
  size_t gather(std::vector<std::string_view>& views, std::vector<Chunk>& pieces, size_t max);
  // The same without the chunks, for a writer that holds them only when a
  // write is left under way (hold_started).
  size_t gather(std::vector<std::string_view>& views, size_t max);
  // The chunks of every piece started and not yet written.
  void hold_started(std::vector<Chunk>& chunks) const;
  // The first n bytes went out (all of them were started).
  void written(size_t n);
  // The pieces started and not written are not started after all: a writer
  // that copies what it takes (into a library's buffer) gives back the rest.
  void unstart() { started_ = 0; }
  // The same, off the loop's thread: the chunks written whole are moved into
  // done rather than let go.
  void written(size_t n, std::vector<Chunk>& done);
  // The caller's own bytes so far become a piece of their own, so that a
  // gather off the loop's thread makes none.
  void seal();
  // Drops what was not started: the caller is cut off.
  void discard();
  // An empty queue lets go of the room a burst left it (pieces and own
  // bytes above a small floor), so that a caller who was pasted to holds
  // no more than one who was not. The bytes given back.
  size_t shrink();
  // Everything waiting as one string, and taking all of it as written, for
  // tests and the fuzzer.
  std::string text() const;
  std::string take();

 private:
  struct Piece {
    Chunk bytes;
    size_t offset = 0;  // of the bytes already written
  };
  size_t count() const { return pieces_.size() - head_; }
  Piece& piece(size_t k) { return pieces_[head_ + k]; }
  const Piece& piece(size_t k) const { return pieces_[head_ + k]; }
  void pop_front();

  // The pieces waiting are pieces_[head_..]: those written leave from the
  // front by moving head_, so that a queue that is emptied and filled turn
  // after turn allocates nothing (and frees nothing off the loop's thread).
  std::vector<Piece> pieces_;
  size_t head_ = 0;
  size_t started_ = 0;  // pieces handed to the wire
  std::string tail_;    // own bytes not yet sealed into a piece
  size_t size_ = 0;
  uint64_t total_written_ = 0;
};

class Session {
 public:
  struct Input {
    enum class Kind : uint8_t { line, leave } kind = Kind::line;  // leave: Ctrl-D on an empty line
    std::string text;
  };
  // Called as each line ends, before the bytes after it are read: what it
  // does (a password's secrecy, a terminal's code page) holds for them.
  using InputHandler = std::function<void(Input input)>;

  Session(Framing framing, InputHandler on_input);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Data from the caller, the protocol's own commands already taken out: keys
  // are edited and echoed; a line ends with CR LF, CR NUL, CR or LF.
  void receive(std::string_view data);
  // Nothing the caller sends from now on is read or echoed (what was held is
  // wiped): a goodbye is on its way.
  void close_input();
  bool input_closed() const { return input_closed_; }

  // Bytes for the caller's screen, in the board's code page: made fit for the
  // terminal and framed for the wire.
  void send(std::string_view screen);
  // The same, shown above the line being typed, which is drawn again below.
  void show(std::string_view screen);
  // A line already made fit for this session's terminal and framed (a fan-out
  // chunk), shown as show() would show it. Only while filter_idle().
  void show_encoded(const Chunk& line);
  // The line the caller just typed, as the teleconference shows it, written
  // over its echo while the line is being handled (screen, or its chunk when
  // one is given); at any other time, shown as show() shows it.
  void rewrite_line(std::string_view screen, const Chunk& line);
  // The protocol's own bytes (negotiation), queued as they are.
  void send_wire(std::string_view wire) { output_.append(wire); }

  // The line being typed, and where its cursor is.
  const LineEditor& editor() const { return editor_; }
  OutputQueue& output() { return output_; }
  const OutputQueue& output() const { return output_; }

  TerminalType terminal() const { return terminal_; }
  Framing framing() const { return framing_; }
  // The output filter holds nothing back: a line filtered from scratch comes
  // out as this session's filter would make it.
  bool filter_idle() const { return filter_.idle(); }

  void set_terminal(TerminalType type);
  // A secret line (a password): keys are not echoed and the line is kept as
  // typed, blanks and all.
  void set_secret(bool secret) { secret_ = secret; }
  // The most characters a line may hold, at most the editor's 254.
  void set_line_limit(size_t limit);
  // The lines taken from now on are kept for Up and Down to recall (the
  // teleconference's, not a name typed at a prompt).
  void keep_lines(bool keep) { keep_lines_ = keep; }
  // What the caller types from now on is kept, neither edited nor echoed,
  // while the answer to the last line is worked out elsewhere.
  void hold_input() { holding_ = true; }
  // Takes what was kept, in order, as if it arrived now (a line in it may
  // hold the input again).
  void release_input();
  size_t held() const { return held_.size(); }

  // Asks the terminal where its cursor is, around one UTF-8 character: the
  // reports are taken out of what the caller sends until both came (or
  // end_probe). See CursorProbe.
  void start_probe();
  const CursorProbe* probe() const { return probe_ ? &*probe_ : nullptr; }
  // Puts the cursor back where it was when both reports came, and reads
  // everything as typing again.
  void end_probe();

  // The caller's window, as the client told it (telnet's NAWS, SSH's pty);
  // 0 when it did not.
  void set_window(int width, int height);

  // Asks the processor for what a fan-out touches of this session, ahead of
  // the fan-out reaching it.
  void prefetch() const {
    for (const char* at = reinterpret_cast<const char*>(this);
         at < reinterpret_cast<const char*>(&held_ + 1); at += 64) {
      __builtin_prefetch(at);
    }
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void on_data(uint8_t byte);
  // A key as every terminal takes it: typed at the end, erased from the end.
  void plain_key(const Key& k);
  // A key edited inside the line, for a terminal that moves its cursor.
  void edit_key(const Key& k);
  void key(uint8_t byte);
  void erase_line();
  // Draws the change from the line before (its text and cursor) to the
  // editor's, the cursor moved to the editor's.
  void redraw(const std::string& before, size_t before_cursor);
  // The bytes that move the cursor in text from one place to another: over
  // what stands there to the right, by cursor controls to the left.
  std::string move_cursor(const std::string& text, size_t from, size_t to) const;
  // To the end of the line being typed and back to the editor's cursor.
  std::string cursor_to_end() const;
  std::string cursor_from_end() const;
  size_t row_width() const { return width_ > 0 ? static_cast<size_t>(width_) : 80; }
  void end_line();
  // put() is send() without ending the echo of a line just typed.
  void put(std::string_view screen);
  void end_echo();
  std::string erase_echo() const;
  void echo(std::string_view bytes);
  // The prefix that blanks the line being typed before a line is shown
  // above it; empty when nothing is being typed.
  std::string blank_typed() const;

  // What a fan-out reads and writes of each recipient first, together.
  Framing framing_;
  TerminalType terminal_;
  bool secret_ = false;
  bool echo_open_ = false;  // a typed line's echo still lacks its line end
  LineEditor editor_;
  OutputFilter filter_;
  OutputQueue output_;
  std::string held_;  // may hold a password typed ahead: wiped when done with

  InputHandler on_input_;
  InputDecoder decoder_;
  size_t line_limit_ = max_typed_line;
  bool after_cr_ = false;  // a LF or NUL right after CR belongs to the line end
  KeyDecoder keys_;
  bool input_closed_ = false;
  bool keep_lines_ = false;
  // The column the line being typed begins at (after a prompt), known once
  // its first character is typed; and the column the board's own output left
  // the cursor at, which tells it.
  size_t start_column_ = 0;
  bool start_known_ = false;
  size_t column_ = 0;
  bool holding_ = false;
  std::optional<CursorProbe> probe_;
  size_t echoed_ = 0;  // columns of the echo
  int width_ = 0, height_ = 0;
  // The narrowest and widest windows the line being typed was echoed in.
  size_t laid_narrowest_ = 80, laid_widest_ = 80;
};

}  // namespace board
