// Filters as the WHERE clause of a select over _ds_documents. Document fields are read
// with json_extract; a byte string is compared by the hex text of its "__buf", so the
// equalities on "_type" and on a byte-valued "parent" write, letter for letter, the
// expressions of ds.db's two expression indexes. "hash", "luid" and "prev_edit" name the
// row's own columns. Every value is a bound parameter; a path or key goes into the text
// only when it is made of plain field-name characters, otherwise its predicate matches
// nothing. Inside a join the columns can be named through the documents table's alias.
#include <limits>

#include "document-store/sqlite/persistence.h"

namespace vesk {

namespace {

bool is_column(std::string_view path) { return path == "hash" || path == "luid" || path == "prev_edit"; }

// The table's columns as the clause names them: bare, or behind an alias and a dot.
struct Columns {
  std::string prefix;

  std::string column(std::string_view name) const { return prefix + std::string(name); }
  std::string extract(std::string_view path) const {
    return "json_extract(" + prefix + "doc, '$." + std::string(path) + "')";
  }
  std::string extract_buf(std::string_view path) const {
    return "json_extract(" + prefix + "doc, '$." + std::string(path) + ".__buf')";
  }
};

// A field name: letters, digits, "_", "$" and "-". A path joins names with ".".
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '$' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool plain_path(std::string_view path) {
  for (;;) {
    auto dot = path.find('.');
    if (!plain_name(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// An integer that SQLite holds as it is; beyond the signed 64-bit range there is none.
std::optional<int64_t> sql_integer(__int128 n) {
  if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(n);
}

// A list element as it is bound: a byte string as a BLOB against a column and as its
// hex text against a document field; what cannot be compared as NULL, which IN never
// matches.
SqlValue element_value(bool column, const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Integer:
      if (auto n = sql_integer(*v.as_integer())) return *n;
      return std::monostate{};
    case CborKind::Bytes:
      if (column) return Blob(*v.as_bytes());
      return to_hex(*v.as_bytes());
    case CborKind::Text: return *v.as_text();
    case CborKind::Bool: return int64_t{*v.as_bool() ? 1 : 0};
    default: return std::monostate{};
  }
}

std::pair<std::string, std::optional<SqlValue>> equality_sql(const Columns& cols, std::string_view path,
                                                             const CborValue& value) {
  if (is_column(path)) {
    if (!value.is_bytes()) return {"0", std::nullopt};
    return {cols.column(path) + " = ?", SqlValue(Blob(*value.as_bytes()))};
  }
  if (!plain_path(path)) return {"0", std::nullopt};
  switch (value.kind()) {
    case CborKind::Integer:
      if (auto n = sql_integer(*value.as_integer())) return {cols.extract(path) + " = ?", SqlValue(*n)};
      return {"0", std::nullopt};
    case CborKind::Text: return {cols.extract(path) + " = ?", SqlValue(*value.as_text())};
    case CborKind::Bool: return {cols.extract(path) + " = ?", SqlValue(int64_t{*value.as_bool() ? 1 : 0})};
    case CborKind::Bytes: return {cols.extract_buf(path) + " = ?", SqlValue(to_hex(*value.as_bytes()))};
    default: return {"0", std::nullopt};
  }
}

SqlFilter filter_sql(const Columns& cols, std::span<const Predicate> predicates) {
  SqlFilter out;
  for (const Predicate& p : predicates) {
    std::string clause;
    if (auto* eq = std::get_if<Predicate::Eq>(&p.v)) {
      auto [c, v] = equality_sql(cols, eq->path, eq->value);
      clause = std::move(c);
      if (v) out.values.push_back(std::move(*v));
    } else if (auto* n = std::get_if<Predicate::IsNull>(&p.v)) {
      if (is_column(n->path))
        clause = cols.column(n->path) + " IS NULL";
      else if (plain_path(n->path))
        clause = cols.extract(n->path) + " IS NULL";
      else
        clause = "0";
    } else if (auto* h = std::get_if<Predicate::HasKey>(&p.v)) {
      if (plain_path(h->path) && plain_name(h->key))
        clause = "json_extract(" + cols.prefix + "doc, '$." + h->path + "." + h->key + "') IS NOT NULL";
      else
        clause = "0";
    } else {
      const auto& in = std::get<Predicate::In>(p.v);
      if (in.values.empty() || (!is_column(in.path) && !plain_path(in.path))) {
        clause = "0";
      } else {
        // The left-hand side comes from the path: the column, the field's "__buf" hex
        // when the list starts with a byte string, else the field itself. It is never a
        // constant, so a list holding 0 or false does not match every document.
        bool column = is_column(in.path);
        clause = column                           ? cols.column(in.path)
                 : in.values.front().is_bytes() ? cols.extract_buf(in.path)
                                                : cols.extract(in.path);
        clause += " IN (";
        for (std::size_t i = 0; i < in.values.size(); ++i) {
          clause += i ? ",?" : "?";
          out.values.push_back(element_value(column, in.values[i]));
        }
        clause += ")";
      }
    }
    if (!out.clause.empty()) out.clause += " AND ";
    out.clause += clause;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::optional<SqlValue>> predicate_to_sql(std::string_view path, const CborValue& value) {
  return equality_sql(Columns{}, path, value);
}

SqlFilter filter_to_sql(std::span<const Predicate> predicates) { return filter_sql(Columns{}, predicates); }

SqlFilter filter_to_sql(std::span<const Predicate> predicates, std::string_view alias) {
  return filter_sql(Columns{std::string(alias) + "."}, predicates);
}

}  // namespace vesk
