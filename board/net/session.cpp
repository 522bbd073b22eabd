#include "board/net/session.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace board {

namespace {

constexpr uint8_t bs = 8;
constexpr uint8_t eot = 4;   // Ctrl-D
constexpr uint8_t nak = 21;  // Ctrl-U: erase the line
constexpr uint8_t esc = 0x1b;
constexpr uint8_t del = 127;
constexpr char iac = '\xff';
// A cursor or function key's sequence is short; a longer run is typing.
constexpr size_t max_key_sequence = 16;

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
  const std::string fitted = filter_.apply(screen);
  if (framing_ == Framing::raw || fitted.find(iac) == std::string::npos) {
    output_.append(fitted);
  } else {
    output_.append(frame(framing_, fitted));
  }
}

size_t Session::row_width() const { return width_ > 0 ? static_cast<size_t>(width_) : 80; }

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
  send(blank);
  send(screen);
  send(editor_.text());
}

void Session::show_encoded(const Chunk& line) {
  end_echo();
  const std::string blank = blank_typed();
  if (!blank.empty()) send(blank);
  output_.push(line);
  if (!blank.empty()) send(editor_.text());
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
    escape_ = Escape::none;
    after_cr_ = byte == '\r';
    end_line();
    return;
  }
  // The sequences cursor and function keys send are dropped whole, not typed
  // as "[A" into the line.
  switch (escape_) {
    case Escape::none: break;
    case Escape::started:
      escape_ = byte == '[' ? Escape::csi : byte == 'O' ? Escape::ss3 : Escape::none;
      escape_length_ = 0;
      if (escape_ != Escape::none) return;
      break;
    case Escape::csi:
      if (byte >= 0x20 && byte <= 0x3f && ++escape_length_ < max_key_sequence) return;
      escape_ = Escape::none;
      if (byte >= 0x40 && byte <= 0x7e) return;
      break;
    case Escape::ss3: escape_ = Escape::none; return;
  }
  if (byte == esc) {
    escape_ = Escape::started;
    return;
  }
  if (byte == eot && editor_.text().empty()) {
    on_input_({Input::Kind::leave, {}});
    return;
  }
  if (byte == nak) {
    erase_line();
    return;
  }
  if (const auto character = decoder_.feed(byte)) key(*character);
}

void Session::key(uint8_t byte) {
  if (editor_.text().empty()) laid_narrowest_ = laid_widest_ = row_width();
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
    line.text = editor_.take();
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
