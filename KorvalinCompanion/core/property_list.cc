/*
 * Writes a PlistValue tree as XML text and parses such text back into a tree. Writing recurses
 * through Write, which sends strings and keys through AppendEscaped. Reading is a single forward
 * pass by Reader: Document checks the outer frame, ReadTag takes one tag at a time, and Value
 * turns a tag already read into a value, calling itself for the members of arrays and
 * dictionaries. Both directions measure depth against the same kMaxDepth and stop at the first
 * failure.
 */
#include "KorvalinCompanion/core/property_list.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

// Nesting deeper than any agent description: a bound for the recursion.
constexpr int kMaxDepth = 64;

// Surrogates pass this test, so Entity rejects them itself, while AppendEscaped relies on its
// UTF-8 check.
bool XmlCharOk(char32_t rune) {
  return rune == '\t' || rune == '\n' || rune == '\r' ||
         (rune >= 0x20 && rune != 0xFFFE && rune != 0xFFFF);
}

// Validating the whole text first lets the loop decode rune by rune from known boundaries. A
// failure can leave `out` with part of the text appended; WritePropertyList then returns the error
// and drops that buffer.
base::Result<void> AppendEscaped(std::string& out, std::string_view text) {
  if (!base::ValidUtf8(text)) return base::Fail("plist: string is not valid UTF-8");
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (!XmlCharOk(r.rune)) {
      return base::Failf("plist: string holds the control character U+{:04X}",
                         static_cast<uint32_t>(r.rune));
    }
    // Looking at the first byte is enough, because every byte of a multi-byte UTF-8 sequence is
    // 0x80 or above and cannot equal one of these ASCII characters.
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return {};
}

// `depth` sets the indentation and bounds the recursion. The root is at 0 and 64 still passes, so
// 65 nested levels are written and a 66th fails. Reader::Value counts the same way, so depth alone
// never makes a tree that was read unwritable.
base::Result<void> Write(std::string& out, const PlistValue& value, int depth) {
  if (depth > kMaxDepth) return base::Fail("plist: nested too deeply");
  const std::string indent(static_cast<size_t>(depth), '\t');
  if (const std::string* s = value.AsString()) {
    out += indent + "<string>";
    TRY(AppendEscaped(out, *s));
    out += "</string>\n";
  } else if (const bool* b = value.AsBool()) {
    out += indent + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const int64_t* n = value.AsInteger()) {
    out += indent + "<integer>" + std::to_string(*n) + "</integer>\n";
  } else if (const PlistArray* array = value.AsArray()) {
    if (array->empty()) {
      out += indent + "<array/>\n";
      return {};
    }
    out += indent + "<array>\n";
    for (const PlistValue& item : *array) TRY(Write(out, item, depth + 1));
    out += indent + "</array>\n";
  } else if (const PlistDict* dict = value.AsDict()) {
    if (dict->empty()) {
      out += indent + "<dict/>\n";
      return {};
    }
    out += indent + "<dict>\n";
    for (const auto& [key, item] : *dict) {
      out += indent + "\t<key>";
      TRY(AppendEscaped(out, key));
      out += "</key>\n";
      TRY(Write(out, item, depth + 1));
    }
    out += indent + "</dict>\n";
  }
  return {};
}

struct Tag {
  std::string name;
  bool closing = false;       // </name>
  bool self_closing = false;  // <name/>
};

class Reader {
 public:
  explicit Reader(std::string_view xml) : xml_(xml) {}

  base::Result<PlistValue> Document() {
    TRY(SkipMisc());
    Tag plist = TRY(ReadTag());
    if (plist.name != "plist" || plist.closing || plist.self_closing) {
      return Fail("the document is no <plist>");
    }
    TRY(SkipMisc());
    Tag first = TRY(ReadTag());
    PlistValue root = TRY(Value(first, 0));
    TRY(SkipMisc());
    Tag end = TRY(ReadTag());
    // A second value fails here too, since its opening tag is read where the closing one is due.
    if (end.name != "plist" || !end.closing) return Fail("one value only inside <plist>");
    TRY(SkipMisc());
    if (pos_ != xml_.size()) return Fail("text after </plist>");
    return root;
  }

 private:
  std::unexpected<base::Error> Fail(std::string_view what) const {
    return base::Failf("plist: {} (at byte {})", what, pos_);
  }

  void SkipSpace() {
    while (pos_ < xml_.size() &&
           (xml_[pos_] == ' ' || xml_[pos_] == '\t' || xml_[pos_] == '\n' || xml_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Blanks, the XML declaration, a document type and comments.
  base::Result<void> SkipMisc() {
    for (;;) {
      SkipSpace();
      const std::string_view rest = xml_.substr(pos_);
      std::string_view close;
      if (rest.starts_with("<?")) {
        close = "?>";
      } else if (rest.starts_with("<!--")) {
        close = "-->";
      } else if (rest.starts_with("<!DOCTYPE")) {
        close = ">";
      } else {
        return {};
      }
      const size_t end = rest.find(close);
      if (end == std::string_view::npos) return Fail("unterminated markup");
      pos_ += end + close.size();
    }
  }

  base::Result<Tag> ReadTag() {
    if (pos_ >= xml_.size() || xml_[pos_] != '<') return Fail("expected an element");
    // Tested ahead of the search for '>', because a CDATA section would otherwise be taken for an
    // oddly named element.
    if (xml_.substr(pos_).starts_with("<![CDATA[")) return Fail("CDATA is not supported");
    const size_t end = xml_.find('>', pos_);
    if (end == std::string_view::npos) return Fail("unterminated element");
    std::string_view inside = xml_.substr(pos_ + 1, end - pos_ - 1);
    Tag tag;
    if (inside.starts_with("/")) {
      tag.closing = true;
      inside.remove_prefix(1);
    }
    // Both slashes go before the name is cut, so "<true />" still gives "true". In "</>" the
    // single slash counts as the closing one, and the empty name then fails.
    if (inside.ends_with("/")) {
      tag.self_closing = true;
      inside.remove_suffix(1);
    }
    const size_t name_end = inside.find_first_of(" \t\r\n");
    tag.name = std::string(inside.substr(0, name_end));
    if (tag.name.empty()) return Fail("an element without a name");
    // Attributes (the version of <plist>) are not needed.
    if (tag.closing && (tag.self_closing || name_end != std::string_view::npos)) {
      return Fail("a malformed closing element");
    }
    pos_ = end + 1;
    return tag;
  }

  // The text up to </name>, entities decoded; no markup inside.
  base::Result<std::string> Text(const std::string& name) {
    const std::string close = "</" + name + ">";
    const size_t end = xml_.find(close, pos_);
    if (end == std::string_view::npos) return Fail("unterminated <" + name + ">");
    const std::string_view raw = xml_.substr(pos_, end - pos_);
    if (raw.find('<') != std::string_view::npos) return Fail("markup inside <" + name + ">");
    if (!base::ValidUtf8(raw)) return Fail("text that is not valid UTF-8");
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        text += raw[i];
        continue;
      }
      const size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return Fail("an unterminated entity");
      const std::string_view entity = raw.substr(i + 1, semi - i - 1);
      auto decoded = Entity(entity);
      if (!decoded) return Fail("an unknown entity");
      text += *decoded;
      // The loop's ++i then steps past the semicolon: in "&amp;b" `semi` is 4, so reading resumes
      // at index 5, the "b".
      i = semi;
    }
    pos_ = end + close.size();
    return text;
  }

  // Returns the UTF-8 bytes for a named entity or for a decimal or hexadecimal character number,
  // given without the '&' and ';', and nullopt for anything else.
  static std::optional<std::string> Entity(std::string_view entity) {
    if (entity == "amp") return "&";
    if (entity == "lt") return "<";
    if (entity == "gt") return ">";
    if (entity == "quot") return "\"";
    if (entity == "apos") return "'";
    if (!entity.starts_with("#") || entity.size() < 2) return std::nullopt;
    entity.remove_prefix(1);
    int base_digits = 10;
    if (entity.starts_with("x")) {
      base_digits = 16;
      entity.remove_prefix(1);
    }
    uint32_t code = 0;
    const auto [end, ec] =
        std::from_chars(entity.data(), entity.data() + entity.size(), code, base_digits);
    // "#x" leaves nothing to parse, "#12z" stops before the end, and a number beyond 32 bits sets
    // `ec`; all three are refused, as are surrogates and characters that XmlCharOk bars.
    if (entity.empty() || ec != std::errc() || end != entity.data() + entity.size() ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || !XmlCharOk(code)) {
      return std::nullopt;
    }
    std::string out;
    // The size of the number picks one to four bytes. "#x263A" takes the three-byte branch: 0xE0 |
    // 2, 0x80 | 0x18 and 0x80 | 0x3A give E2 98 BA.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
  }

  // `tag` has already been consumed. On success the position is just past the value's own closing
  // tag, or unmoved if `tag` was self-closing.
  base::Result<PlistValue> Value(const Tag& tag, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (tag.closing) return Fail("expected a value, found </" + tag.name + ">");
    if (tag.name == "true" || tag.name == "false") {
      if (!tag.self_closing) {
        SkipSpace();
        Tag end = TRY(ReadTag());
        if (!end.closing || end.name != tag.name) return Fail("<" + tag.name + "> holds text");
      }
      return PlistValue{tag.name == "true"};
    }
    if (tag.name == "string") {
      if (tag.self_closing) return PlistValue{std::string()};
      return PlistValue{TRY(Text("string"))};
    }
    if (tag.name == "integer") {
      if (tag.self_closing) return Fail("an empty <integer>");
      const std::string text = TRY(Text("integer"));
      std::string_view digits = base::TrimSpace(text);
      // from_chars accepts a leading minus but no plus, so the plus is dropped first: "+7" reads
      // as 7.
      if (digits.starts_with("+")) digits.remove_prefix(1);
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail("an <integer> that is no 64-bit decimal");
      }
      return PlistValue{n};
    }
    if (tag.name == "array") {
      PlistArray array;
      if (tag.self_closing) return PlistValue{std::move(array)};
      for (;;) {
        TRY(SkipMisc());
        Tag next = TRY(ReadTag());
        // Any other closing tag goes on to Value, which refuses it, so mismatched nesting cannot
        // end the array.
        if (next.closing && next.name == "array") break;
        array.push_back(TRY(Value(next, depth + 1)));
      }
      return PlistValue{std::move(array)};
    }
    if (tag.name == "dict") {
      PlistDict dict;
      if (tag.self_closing) return PlistValue{std::move(dict)};
      for (;;) {
        TRY(SkipMisc());
        Tag key_tag = TRY(ReadTag());
        if (key_tag.closing && key_tag.name == "dict") break;
        if (key_tag.name != "key" || key_tag.closing) return Fail("a <dict> entry without <key>");
        std::string key = key_tag.self_closing ? std::string() : TRY(Text("key"));
        TRY(SkipMisc());
        Tag value_tag = TRY(ReadTag());
        PlistValue item = TRY(Value(value_tag, depth + 1));
        auto it = std::find_if(dict.begin(), dict.end(),
                               [&key](const auto& entry) { return entry.first == key; });
        // A repeated key replaces the value at its first position: A=1, B=2, A=3 gives A=3, B=2.
        if (it != dict.end()) {
          it->second = std::move(item);
        } else {
          dict.emplace_back(std::move(key), std::move(item));
        }
      }
      return PlistValue{std::move(dict)};
    }
    return Fail("<" + tag.name + "> values are not supported");
  }

  // This is a view, so the text must outlive the reader; the values returned hold their own
  // strings.
  std::string_view xml_;
  // Byte offset of the next unread character. ReadTag and Text move it only once they succeed, so
  // their own failures report where the tag or text began.
  size_t pos_ = 0;
};

}  // namespace

// The first match wins. The pointer refers into this value's own dictionary and is invalid once
// that is changed or destroyed.
const PlistValue* PlistValue::Find(std::string_view key) const {
  const PlistDict* dict = AsDict();
  if (dict == nullptr) return nullptr;
  for (const auto& [name, item] : *dict) {
    if (name == key) return &item;
  }
  return nullptr;
}

base::Result<std::string> WritePropertyList(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  TRY(Write(out, root, 0));
  out += "</plist>\n";
  return out;
}

base::Result<PlistValue> ReadPropertyList(std::string_view xml) { return Reader(xml).Document(); }

}  // namespace korvalin::companion::core
