// The CSV reader (csv_reader.h).
#include "tools/agendadb/csv_reader.h"

namespace agendadb {

CsvReader::Result CsvReader::next(std::vector<std::string>* cells) {
  cells->clear();
  if (at_ >= text_.size()) return Result::end;
  std::string cell;
  for (;;) {
    if (at_ < text_.size() && text_[at_] == '"') {
      // A quoted cell: up to the quote that is not doubled.
      for (++at_;; ++at_) {
        if (at_ >= text_.size()) {
          problem_ = "a quoted cell is not closed";
          return Result::malformed;
        }
        const char c = text_[at_];
        if (c == '"' && at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          cell += '"';
          ++at_;
        } else if (c == '"') {
          ++at_;
          break;
        } else {
          if (c == '\n') ++line_;
          cell += c;
        }
      }
    } else {
      for (; at_ < text_.size(); ++at_) {
        const char c = text_[at_];
        if (c == ',' || c == '\n' || (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n'))
          break;
        if (c == '"' || c == '\r') {
          problem_ = c == '"' ? "a quote inside a cell that is not quoted"
                              : "a CR inside a cell that is not quoted";
          return Result::malformed;
        }
        cell += c;
      }
    }
    cells->push_back(std::move(cell));
    cell.clear();
    // What follows a cell: a comma, a line end, or the end of the text.
    if (at_ >= text_.size()) return Result::record;
    if (text_[at_] == ',') {
      ++at_;
      continue;
    }
    if (text_[at_] == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++at_;
    if (text_[at_] == '\n') {
      ++at_;
      ++line_;
      return Result::record;
    }
    problem_ = "a quoted cell is followed by more than a comma or a line end";
    return Result::malformed;
  }
}

}  // namespace agendadb
