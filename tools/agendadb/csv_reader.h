// A reader of CSV as RFC 4180 has it, the way export writes it: records
// ended by CR LF (a bare LF is taken too, for a file edited elsewhere),
// cells split by commas, a cell in double quotes when it holds a comma, a
// quote, CR or LF, a quote inside doubled. The cells are the bytes between,
// whatever they are: the reader knows no encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agendadb {

class CsvReader {
 public:
  enum class Result { record, end, malformed };

  explicit CsvReader(std::string_view text) : text_(text) {}

  // The cells of the next record into *cells; `end` after the last one,
  // `malformed` (problem() says how) for a quote where none may be.
  Result next(std::vector<std::string>* cells);
  // The number of the line the next record starts on, from 1.
  std::size_t line() const { return line_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::string problem_;
};

}  // namespace agendadb
