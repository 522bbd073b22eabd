// One caller's side of the board: the line editor and its echo, the output filter and the bytes
// queued.
#include "board/net/session.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace board {

namespace {

constexpr uint8_t bs = 8;
constexpr uint8_t eot = 4;  // Ctrl-D
constexpr uint8_t del = 127;
constexpr char iac = '\xff';

// Where the cursor stands after screen bytes (the board's code page, a
// column a character) written from column: what the board's prompts leave.
// Escape sequences move nothing here; the editor's own moves are not read.
size_t column_after(std::string_view screen, size_t column, size_t width) {
  enum class Skip : uint8_t { none, escape, csi } skip = Skip::none;
  for (const char ch : screen) {
    const auto b = static_cast<uint8_t>(ch);
    if (skip == Skip::escape) {
      skip = b == '[' ? Skip::csi : Skip::none;
    } else if (skip == Skip::csi) {
      if (b >= 0x40 && b <= 0x7e) skip = Skip::none;
    } else if (b == 0x1b) {
      skip = Skip::escape;
    } else if (b == '\r') {
      column = 0;
    } else if (b == bs) {
      if (column > 0) --column;
    } else if (b >= 0x20 && b != del) {
      column = (column + 1) % width;
    }
  }
  return column;
}

std::string csi(size_t n, char final) { return "\x1b[" + std::to_string(n) + final; }

}  // namespace

std::string frame(Framing framing, std::string_view screen) {
  if (framing == Framing::raw) return std::string(screen);
  std::string out;
  out.reserve(screen.size() + 8);
  for (size_t at = 0;;) {
    const size_t found = screen.find(iac, at);
    if (found == std::string_view::npos) return out.append(screen.substr(at));
    out.append(screen.substr(at, found + 1 - at)).push_back(iac);
    at = found + 1;
  }
}

// --- the output queue ---

void OutputQueue::append(std::string_view bytes) {
  tail_.append(bytes);
  size_ += bytes.size();
}

void OutputQueue::push(Chunk chunk) {
  if (!chunk || chunk->empty()) return;
  seal();
  size_ += chunk->size();
  pieces_.push_back({std::move(chunk), 0});
}

void OutputQueue::seal() {
  if (tail_.empty()) return;
  pieces_.push_back({Chunk::of(std::move(tail_)), 0});
  tail_.clear();
}

// Moved-from pieces are left behind head_ until the queue empties (all of
// them go, the room kept) or they are most of it.
void OutputQueue::pop_front() {
  constexpr size_t compact_from = 1024;
  ++head_;
  if (head_ == pieces_.size()) {
    pieces_.clear();
    head_ = 0;
  } else if (head_ >= compact_from && 2 * head_ >= pieces_.size()) {
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

size_t OutputQueue::gather(std::vector<std::string_view>& views, size_t max) {
  seal();
  size_t n = 0;
  for (; n < max && started_ < count(); ++n, ++started_) {
    const Piece& p = piece(started_);
    views.emplace_back(std::string_view(*p.bytes).substr(p.offset));
  }
  return n;
}

size_t OutputQueue::gather(std::vector<std::string_view>& views, std::vector<Chunk>& pieces,
                           size_t max) {
  const size_t first = started_;
  const size_t n = gather(views, max);
  for (size_t k = first; k < started_; ++k) pieces.push_back(piece(k).bytes);
  return n;
}

void OutputQueue::hold_started(std::vector<Chunk>& chunks) const {
  for (size_t k = 0; k < started_; ++k) chunks.push_back(piece(k).bytes);
}

void OutputQueue::written(size_t n) {
  thread_local std::vector<Chunk> done;
  written(n, done);
  done.clear();
}

void OutputQueue::written(size_t n, std::vector<Chunk>& done) {
  size_ -= n;
  total_written_ += n;
  while (n > 0) {
    Piece& p = piece(0);
    const size_t rest = p.bytes->size() - p.offset;
    if (n < rest) {
      p.offset += n;
      return;
    }
    n -= rest;
    done.push_back(std::move(p.bytes));
    pop_front();
    --started_;
  }
}

void OutputQueue::discard() {
  size_ -= tail_.size();
  tail_.clear();
  while (count() > started_) {
    size_ -= pieces_.back().bytes->size() - pieces_.back().offset;
    pieces_.pop_back();
  }
}

size_t OutputQueue::shrink() {
  // About what an ordinary room's turn queues for a caller, kept so that
  // the next lines are queued without growing the room step by step again.
  constexpr size_t floor_pieces = 64;
  constexpr size_t floor_bytes = 256;
  if (!empty()) return 0;
  size_t given = 0;
  if (pieces_.capacity() > floor_pieces) {
    given += (pieces_.capacity() - floor_pieces) * sizeof(Piece);
    std::vector<Piece> smaller;
    smaller.reserve(floor_pieces);
    pieces_.swap(smaller);
    head_ = 0;
  }
  if (tail_.capacity() > floor_bytes) {
    given += tail_.capacity();
    std::string().swap(tail_);
  }
  return given;
}

std::string OutputQueue::text() const {
  std::string out;
  out.reserve(size_);
  for (size_t k = 0; k < count(); ++k) out.append(*piece(k).bytes, piece(k).offset);
  return out.append(tail_);
}

std::string OutputQueue::take() {
  std::string out = count() == 0 ? std::move(tail_) : text();
  pieces_.clear();
  head_ = 0;
  started_ = 0;
  tail_.clear();
  size_ = 0;
  return out;
}

// --- the session ---

Session::Session(Framing framing, InputHandler on_input)
    : framing_(framing), on_input_(std::move(on_input)) {}

Session::~Session() { explicit_bzero(held_.data(), held_.size()); }

void Session::receive(std::string_view data) {
  std::string typed;
  if (probe_ && !probe_->done()) {
    typed = probe_->feed(data);
    data = typed;
  }
  for (const char c : data) {
    if (input_closed_) return;
    on_data(static_cast<uint8_t>(c));
  }
}

void Session::close_input() {
  input_closed_ = true;
  explicit_bzero(held_.data(), held_.size());
  held_.clear();
}

void Session::send(std::string_view screen) {
  end_echo();
  put(screen);
}

void Session::put(std::string_view screen) {
  column_ = column_after(screen, column_, row_width());
  const std::string fitted = filter_.apply(screen);
  if (framing_ == Framing::raw || fitted.find(iac) == std::string::npos) {
    output_.append(fitted);
  } else {
    output_.append(frame(framing_, fitted));
  }
}

std::string Session::blank_typed() const {
  const std::string& typed = editor_.text();
  if (typed.empty() || secret_) return {};
  // Blank the line being typed where it stands on one screen row (in every
  // window it was typed in); a longer one is left and drawn again on a row
  // of its own. A carriage return alone is CR NUL on the wire.
  if (typed.size() + 1 < laid_narrowest_) {
    const std::string cr("\r\0", 2);
    return cr + std::string(typed.size(), ' ') + cr;
  }
  return "\r\n";
}

void Session::show(std::string_view screen) {
  const std::string blank = blank_typed();
  if (blank.empty()) {
    send(screen);
    return;
  }
  send(cursor_to_end() + blank);
  send(screen);
  start_column_ = 0;
  send(editor_.text() + cursor_from_end());
}

void Session::show_encoded(const Chunk& line) {
  end_echo();
  const std::string blank = blank_typed();
  if (!blank.empty()) send(cursor_to_end() + blank);
  output_.push(line);
  if (!blank.empty()) {
    start_column_ = 0;
    send(editor_.text() + cursor_from_end());
  }
}

void Session::end_echo() {
  if (!echo_open_) return;
  echo_open_ = false;
  put("\r\n");
}

// The cursor stands just after the echo, which began at the left margin. A
// carriage return alone is CR NUL on the wire.
std::string Session::erase_echo() const {
  const std::string cr("\r\0", 2);
  // A window that changed while the line was typed leaves it to the
  // terminal whether its rows were laid out again: where the two ways
  // disagree, the line goes below its echo, which erases nobody's line.
  const size_t rows = cursor_row_after(echoed_, laid_narrowest_);
  const bool known = rows == cursor_row_after(echoed_, laid_widest_);
  if (!terminal_.ansi) {
    // Blanks over a full row would wrap on a terminal that wraps at once.
    if (!known || echoed_ >= laid_narrowest_) return "\r\n";
    return cr + std::string(echoed_, ' ') + cr;
  }
  if (!known) return "\r\n";
  if (rows == 0) return cr + "\x1b[K";
  // Up to the first of its rows, and erase from there.
  return "\x1b[" + std::to_string(rows) + "A" + cr + "\x1b[J";
}

void Session::rewrite_line(std::string_view screen, const Chunk& line) {
  if (!echo_open_) {
    line ? show_encoded(line) : show(screen);
    return;
  }
  echo_open_ = false;
  put(erase_echo());
  if (line) {
    output_.push(line);
  } else {
    put(screen);
  }
}

void Session::set_terminal(TerminalType type) {
  terminal_ = type;
  filter_ = OutputFilter(type);
  decoder_ = InputDecoder(type.charset);
}

void Session::start_probe() {
  probe_.emplace();
  send_wire(CursorProbe::question());
}

void Session::end_probe() {
  if (probe_ && probe_->done()) send_wire(probe_->erase());
  probe_.reset();
}

void Session::set_window(int width, int height) {
  width_ = width;
  height_ = height;
  if (editor_.text().empty()) return;
  laid_narrowest_ = std::min(laid_narrowest_, row_width());
  laid_widest_ = std::max(laid_widest_, row_width());
}

void Session::set_line_limit(size_t limit) { line_limit_ = std::min(limit, max_typed_line); }

void Session::release_input() {
  holding_ = false;
  size_t used = 0;
  while (!holding_ && !input_closed_ && used < held_.size()) {
    on_data(static_cast<uint8_t>(held_[used++]));
  }
  if (input_closed_) used = held_.size();
  std::string rest = held_.substr(used);
  explicit_bzero(held_.data(), held_.size());
  held_.swap(rest);
}

void Session::on_data(uint8_t byte) {
  if (input_closed_) return;
  if (holding_) {
    held_.push_back(static_cast<char>(byte));
    return;
  }
  if (after_cr_) {
    after_cr_ = false;
    if (byte == '\n' || byte == '\0') return;
  }
  if (byte == '\r' || byte == '\n') {
    keys_.reset();
    after_cr_ = byte == '\r';
    end_line();
    return;
  }
  const std::optional<Key> k = keys_.feed(byte);
  if (!k) return;
  if (k->kind == Key::Kind::control && k->byte == eot && editor_.text().empty()) {
    on_input_({Input::Kind::leave, {}});
    return;
  }
  if (terminal_.ansi && !secret_) {
    edit_key(*k);
  } else {
    plain_key(*k);
  }
}

void Session::plain_key(const Key& k) {
  if (editor_.text().empty()) laid_narrowest_ = laid_widest_ = row_width();
  switch (k.kind) {
    case Key::Kind::character:
      if (const auto character = decoder_.feed(k.byte)) key(*character);
      return;
    case Key::Kind::backspace: key(bs); return;
    case Key::Kind::kill_before: erase_line(); return;
    default: return;  // cursor keys and other controls do nothing here
  }
}

void Session::edit_key(const Key& k) {
  if (editor_.text().empty()) laid_narrowest_ = laid_widest_ = row_width();
  if (!start_known_) {
    start_column_ = column_;
    start_known_ = true;
  }
  const std::string before = editor_.text();
  const size_t before_cursor = editor_.cursor();
  switch (k.kind) {
    case Key::Kind::character: {
      const auto character = decoder_.feed(k.byte);
      if (!character) return;
      if (!editor_.insert(*character, line_limit_)) {
        echo("\a");
        return;
      }
      break;
    }
    case Key::Kind::control:
      if (k.byte != eot) return;
      editor_.erase_at();  // Ctrl-D inside a line, as Delete
      break;
    case Key::Kind::backspace: editor_.erase_before(); break;
    case Key::Kind::delete_next: editor_.erase_at(); break;
    case Key::Kind::left: editor_.left(); break;
    case Key::Kind::right: editor_.right(); break;
    case Key::Kind::home: editor_.home(); break;
    case Key::Kind::end: editor_.end(); break;
    case Key::Kind::up: editor_.older(); break;
    case Key::Kind::down: editor_.newer(); break;
    case Key::Kind::kill_before: editor_.kill_before(); break;
    case Key::Kind::kill_word: editor_.kill_word(); break;
  }
  redraw(before, before_cursor);
}

// What changed is drawn from its first character on: the cursor goes there,
// the rest of the line is written again (what it no longer covers erased
// first) and the cursor goes back where the editor has it.
void Session::redraw(const std::string& before, size_t before_cursor) {
  const std::string& now = editor_.text();
  const size_t cursor = editor_.cursor();
  if (now == before) {
    echo(move_cursor(now, before_cursor, cursor));
    return;
  }
  const size_t first = static_cast<size_t>(
      std::mismatch(
          before.begin(),
          before.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), now.size())),
          now.begin())
          .first -
      before.begin());
  const size_t width = row_width();
  if (first == now.size() && before.size() == now.size() + 1 && before_cursor == before.size() &&
      (start_column_ + before.size()) % width != 0 && (start_column_ + now.size()) % width != 0) {
    echo("\b \b");  // the last character erased, as every terminal erases it
    return;
  }
  std::string out = move_cursor(before, before_cursor, first);
  if (now.size() < before.size()) out += "\x1b[J";
  out.append(now, first);
  if (first == now.size() && first > 0 && (start_column_ + first) % width == 0) {
    // The line now ends with a full row and the cursor stands below it: it
    // goes back by writing the last character again, to wait after it as
    // move_cursor has it.
    out += "\x1b[A";
    if (width > 1) out += csi(width - 1, 'C');
    out += now.back();
  }
  out += move_cursor(now, now.size(), cursor);
  echo(out);
}

// A cursor just after the last column of a row (the line's end written
// there) stands on that column until the next character wraps it; anywhere
// else inside the line it stands on the character at its place.
std::string Session::move_cursor(const std::string& text, size_t from, size_t to) const {
  const size_t width = row_width();
  std::string out;
  if (to > from) {
    out.assign(text, from, to - from);
    // Written up to the end of a row, the cursor waits there: it is taken to
    // the next row, where the line goes on.
    if (to < text.size() && (start_column_ + to) % width == 0) out += "\r\n";
    return out;
  }
  if (to == from) return out;
  const size_t at = start_column_ + from;
  const bool waiting = from == text.size() && at % width == 0;
  const size_t row = waiting ? cursor_row_after(at, width) : at / width;
  const size_t column = waiting ? width - 1 : at % width;
  const size_t target = start_column_ + to;
  const size_t target_row = target / width;
  const size_t target_column = target % width;
  if (row == target_row && !waiting) return csi(column - target_column, 'D');
  if (row > target_row) out += csi(row - target_row, 'A');
  out.append("\r\0", 2);
  if (target_column > 0) out += csi(target_column, 'C');
  return out;
}

std::string Session::cursor_to_end() const {
  if (!terminal_.ansi || secret_) return {};
  return move_cursor(editor_.text(), editor_.cursor(), editor_.text().size());
}

std::string Session::cursor_from_end() const {
  if (!terminal_.ansi || secret_) return {};
  return move_cursor(editor_.text(), editor_.text().size(), editor_.cursor());
}

void Session::key(uint8_t byte) {
  const bool printable = byte >= ' ' && byte != del;
  if (printable && editor_.text().size() >= (secret_ ? max_typed_line : line_limit_)) {
    echo("\a");
    return;
  }
  const LineEditor::Effect effect = editor_.key(byte);
  echo(effect.full ? std::string_view("\a") : std::string_view(effect.echo));
}

void Session::erase_line() {
  while (!editor_.text().empty()) key(bs);
}

void Session::end_line() {
  // The echo is taken as ending at the line's end, where the cursor goes.
  if (const std::string to_end = cursor_to_end(); !to_end.empty()) echo(to_end);
  start_known_ = false;
  const size_t columns = editor_.text().size();
  Input line;
  if (secret_) {
    // The password in a heap block of its own: each move on hands the block
    // over, so that the one copy is wiped where the password is used.
    std::string typed = editor_.take_secret();
    line.text.reserve(max_typed_line + 1);
    line.text.assign(typed);
    explicit_bzero(typed.data(), typed.size());
  } else {
    line.text = editor_.take(keep_lines_);
  }
  // The line's end goes out once its fate is known: a line shown to the
  // teleconference is written over its echo, anything else comes below it.
  end_echo();
  echoed_ = columns;
  echo_open_ = !secret_;
  if (secret_) put("\r\n");
  on_input_(std::move(line));
  end_echo();
}

void Session::echo(std::string_view bytes) {
  if (bytes.empty()) return;
  // The bell of a full line rings for a password too; its characters do not show.
  if (secret_ && bytes != "\a") return;
  send(bytes);
}

}  // namespace board
