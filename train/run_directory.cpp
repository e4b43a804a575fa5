/*
 * Opens a finished training run from its directory. config.json is parsed with a small strict JSON
 * reader and turned into the model architecture. The tokenizer is loaded and its vocabulary size
 * checked against that architecture. Optionally, the weights file's size and SHA-256 are checked
 * against the records in state.json. Then the model is built and the weights are loaded into it.
 * Every failure goes through fail, so callers see one std::runtime_error type with the open_run
 * prefix and the file involved.
 */
#include "train/run_directory.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "nn/weights_file.h"
#include "text/sha256.h"

namespace kavri {

namespace {

// The file names a run directory uses (zazeduru/_training.py writes them).
const char* const kConfigFile = "config.json";
const char* const kStateFile = "state.json";
// state.json keys its size and checksum records by this same name, so it serves both as the file
// to open and as the lookup key in the records.
const char* const kWeightsFile = "model.kvrw";
const char* const kTokenizerFile = "tokenizer.bpe";

// The command line writes small JSON files; anything larger is not one of them, and is
// refused before it is read into memory.
constexpr std::uint64_t kJsonLimit = 16u << 20;
// Nesting beyond this is no run file either, and would only deepen the parser's recursion.
constexpr int kJsonDepthLimit = 64;

// Every error in this file leaves through here, so each message carries the same prefix and the
// same exception type.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error("open_run: " + message); }

// A parsed JSON value. Numbers keep their text: the fields read here are whole numbers,
// checked exactly instead of through a double.
struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    // Only the fields that match kind are filled: text for String and Number, boolean for Boolean,
    // items for Array and members for Object; the others stay empty.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value or a number's text
    std::vector<JsonValue> items;
    // Members keep the document's order and any duplicate names; find settles duplicates by
    // searching from the end.
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member of that name (the last one, as Python's json module keeps), or nullptr.
    const JsonValue* find(const std::string& name) const {
        // Searching backwards makes a later duplicate win, e.g. {"a":1,"a":2} yields the member
        // holding 2.
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
};

// A strict recursive-descent reader of one JSON document (RFC 8259, plus the NaN and
// Infinity that Python's json module writes).
class JsonReader {
public:
    // Both arguments are held by reference, so the reader must not outlive the byte string or the
    // path it was given.
    JsonReader(const std::string& bytes, const std::string& path) : bytes_(bytes), path_(path) {}

    // Trailing whitespace is allowed, but any other byte after the first value rejects the whole
    // file, so two concatenated documents fail.
    JsonValue document() {
        JsonValue value = parse_value(0);
        skip_space();
        if (pos_ != bytes_.size()) damaged("unexpected bytes after the document");
        return value;
    }

private:
    // The offset reported is where reading stopped, which is just past the offending byte when
    // that byte was already consumed, as in parse_string.
    [[noreturn]] void damaged(const std::string& why) const {
        fail(path_ + " is damaged (not JSON: " + why + " at byte " + std::to_string(pos_) + ")");
    }

    // Only the four whitespace bytes JSON allows are skipped; any other spacing byte becomes an
    // error at the next token.
    void skip_space() {
        while (pos_ < bytes_.size() &&
               (bytes_[pos_] == ' ' || bytes_[pos_] == '\t' || bytes_[pos_] == '\n' || bytes_[pos_] == '\r'))
            ++pos_;
    }

    // Consumes the word only when all of it matches at pos_. compare with a count running past the
    // end compares only what remains, so a truncated "tru" fails instead of reading out of range.
    bool take(const char* word) {
        const std::string w(word);
        if (bytes_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }

    // depth counts the containers around this value and rises by one per object or array, so a
    // value inside more than kJsonDepthLimit containers is refused before the recursion can go
    // deeper.
    JsonValue parse_value(int depth) {
        if (depth > kJsonDepthLimit) damaged("nested too deeply");
        skip_space();
        if (pos_ >= bytes_.size()) damaged("unexpected end");
        JsonValue value;
        const char c = bytes_[pos_];
        if (c == '{') {
            value.kind = JsonValue::Kind::Object;
            ++pos_;
            skip_space();
            // An empty object closes at once. After a ',', a '}' is refused, because the loop then
            // demands a member name.
            if (pos_ < bytes_.size() && bytes_[pos_] == '}') { ++pos_; return value; }
            for (;;) {
                skip_space();
                if (pos_ >= bytes_.size() || bytes_[pos_] != '"') damaged("a member name expected");
                std::string name = parse_string();
                skip_space();
                if (pos_ >= bytes_.size() || bytes_[pos_] != ':') damaged("':' expected");
                ++pos_;
                // Names are stored without a duplicate check; find settles duplicates later.
                value.members.emplace_back(std::move(name), parse_value(depth + 1));
                skip_space();
                if (pos_ < bytes_.size() && bytes_[pos_] == ',') { ++pos_; continue; }
                if (pos_ < bytes_.size() && bytes_[pos_] == '}') { ++pos_; return value; }
                damaged("',' or '}' expected");
            }
        }
        if (c == '[') {
            value.kind = JsonValue::Kind::Array;
            ++pos_;
            skip_space();
            // As with objects, a trailing comma before ']' fails: the loop then parses a value,
            // and ']' falls through to parse_number, which reports that a value was expected.
            if (pos_ < bytes_.size() && bytes_[pos_] == ']') { ++pos_; return value; }
            for (;;) {
                value.items.push_back(parse_value(depth + 1));
                skip_space();
                if (pos_ < bytes_.size() && bytes_[pos_] == ',') { ++pos_; continue; }
                if (pos_ < bytes_.size() && bytes_[pos_] == ']') { ++pos_; return value; }
                damaged("',' or ']' expected");
            }
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = parse_string();
            return value;
        }
        // Words are matched as prefixes only, so "trueX" reads true here and then fails in the
        // caller on the bytes that follow.
        if (take("true")) { value.kind = JsonValue::Kind::Boolean; value.boolean = true; return value; }
        if (take("false")) { value.kind = JsonValue::Kind::Boolean; return value; }
        if (take("null")) return value;
        // Anything that is not a container, string or literal is read as a number; a byte that
        // starts no number fails inside parse_number.
        value.kind = JsonValue::Kind::Number;
        // Python's json module writes a non-finite float so (a loss that overflowed).
        for (const char* word : {"NaN", "Infinity", "-Infinity"}) {
            if (take(word)) {
                // The word itself is kept as the text; whole_number refuses it because it has
                // non-digit characters.
                value.text = word;
                return value;
            }
        }
        value.text = parse_number();
        return value;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the RFC 8259 number grammar and returns the exact text: an optional minus, then
    // either a lone 0 or digits without a leading 0, an optional fraction with at least one digit,
    // and an optional exponent with at least one digit. For "012" it returns "0", and the caller
    // then fails on the "12" left behind.
    std::string parse_number() {
        const std::size_t start = pos_;
        if (pos_ < bytes_.size() && bytes_[pos_] == '-') ++pos_;
        if (pos_ >= bytes_.size() || !digit(bytes_[pos_])) damaged("a value expected");
        if (bytes_[pos_] == '0') ++pos_;
        else while (pos_ < bytes_.size() && digit(bytes_[pos_])) ++pos_;
        if (pos_ < bytes_.size() && bytes_[pos_] == '.') {
            ++pos_;
            if (pos_ >= bytes_.size() || !digit(bytes_[pos_])) damaged("a digit expected");
            while (pos_ < bytes_.size() && digit(bytes_[pos_])) ++pos_;
        }
        if (pos_ < bytes_.size() && (bytes_[pos_] == 'e' || bytes_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < bytes_.size() && (bytes_[pos_] == '+' || bytes_[pos_] == '-')) ++pos_;
            if (pos_ >= bytes_.size() || !digit(bytes_[pos_])) damaged("a digit expected");
            while (pos_ < bytes_.size() && digit(bytes_[pos_])) ++pos_;
        }
        return bytes_.substr(start, pos_ - start);
    }

    unsigned hex4() {
        if (bytes_.size() - pos_ < 4) damaged("a short \\u escape");
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = bytes_[pos_++];
            code <<= 4;
            if (digit(h)) code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else damaged("a bad \\u escape");
        }
        return code;
    }

    // Encodes a code point as one to four UTF-8 bytes, and a lone surrogate takes the three-byte
    // branch. Example: 0xE9 gives 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
    static void append_utf8(std::string& out, unsigned code) {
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
    }

    // Expects pos_ on the opening quote, returns the decoded value and leaves pos_ just past the
    // closing quote. Bytes of 0x80 and above are copied unchanged, without a UTF-8 check.
    std::string parse_string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (pos_ >= bytes_.size()) damaged("an unterminated string");
            const char c = bytes_[pos_++];
            if (c == '"') return out;
            // JSON forbids unescaped bytes below 0x20 inside a string, such as a raw newline or
            // tab.
            if (static_cast<unsigned char>(c) < 0x20) damaged("a control byte in a string");
            if (c != '\\') { out += c; continue; }
            if (pos_ >= bytes_.size()) damaged("an unterminated string");
            const char e = bytes_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned code = hex4();
                    // A high surrogate followed by a low one is one character; a lone
                    // surrogate is kept as its three bytes, as Python's json module keeps it.
                    if (code >= 0xD800 && code < 0xDC00 && bytes_.compare(pos_, 2, "\\u") == 0) {
                        // If the second escape is not a low surrogate, pos_ is rewound to it, so
                        // it is decoded on its own on the next pass of the loop.
                        const std::size_t back = pos_;
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else pos_ = back;
                    }
                    append_utf8(out, code);
                    break;
                }
                default: damaged("a bad escape");
            }
        }
    }

    const std::string& bytes_;
    const std::string& path_;
    std::size_t pos_ = 0;
};

// Adds a '/' only when the directory lacks a trailing one: "runs/a" and "runs/a/" both give
// "runs/a/config.json".
std::string join(const std::string& directory, const char* name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// The bytes of a regular file of at most `limit` bytes.
std::string read_small_file(const std::string& path, std::uint64_t limit, const char* what) {
    InputFile file(path);
    if (!file.is_open())
        fail(path + ": cannot open the " + what + " (missing, unreadable or not a regular file)");
    // The size is taken from the open stream before anything is allocated, so an oversized file is
    // refused unread. A zero size yields an empty string and skips the read.
    const std::uint64_t size = stream_remaining(file.stream());
    if (size > limit) fail(path + " is too large for a " + what + " (" + std::to_string(size) + " bytes)");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !file.stream().read(&bytes[0], static_cast<std::streamsize>(size)))
        fail(path + ": cannot read the " + what);
    return bytes;
}

// Only an object at the top level is accepted, so a file holding a bare array or number fails here
// rather than at the first field lookup.
JsonValue read_json_object(const std::string& path, const char* what) {
    const std::string bytes = read_small_file(path, kJsonLimit, what);
    JsonValue value = JsonReader(bytes, path).document();
    if (value.kind != JsonValue::Kind::Object) fail(path + " is damaged (" + what + "): not a JSON object");
    return value;
}

// A whole number from 0 to `high`, written without fraction or exponent (as Python writes
// an int); false otherwise.
bool whole_number(const JsonValue& value, std::uint64_t high, std::uint64_t& out) {
    // At most 20 characters, the length of UINT64_MAX in decimal. A minus sign, fraction, exponent
    // or the NaN and Infinity words fail the digit test below.
    if (value.kind != JsonValue::Kind::Number || value.text.empty() || value.text.size() > 20) return false;
    std::uint64_t n = 0;
    for (const char c : value.text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Refuses before n * 10 + d could pass UINT64_MAX. With n = 1844674407370955161 and d = 6,
        // the bound (UINT64_MAX - 6) / 10 is 1844674407370955160, so it fails; d = 5 passes and
        // gives exactly UINT64_MAX.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    if (n > high) return false;
    out = n;
    return true;
}

// Reads a required field of the model record from 1 to high; a missing field, a non-whole value
// and zero are all refused.
std::size_t model_size(const JsonValue& model, const std::string& path, const char* name, std::uint64_t high) {
    const JsonValue* field = model.find(name);
    if (!field) fail(path + " is damaged: model." + name + " is missing");
    std::uint64_t n = 0;
    if (!whole_number(*field, high, n) || n < 1)
        fail(path + " is damaged: model." + name + " is not a whole number from 1 to " + std::to_string(high));
    return static_cast<std::size_t>(n);
}

// Checks, in this order: the format marker, format_version equal to 1, a model record that exists
// and is not null, no unknown member names, each size within its bound, and use_bias as a boolean.
ModelArchitecture read_architecture(const std::string& directory) {
    const std::string path = join(directory, kConfigFile);
    const JsonValue config = read_json_object(path, "run configuration");
    const JsonValue* format = config.find("format");
    if (!format || format->kind != JsonValue::Kind::String || format->text != "zazeduru-run")
        fail(path + " is not a zazeduru run configuration");
    const JsonValue* version = config.find("format_version");
    std::uint64_t number = 0;
    if (!version || !whole_number(*version, UINT64_MAX, number) || number != 1)
        fail(path + " has a format version other than 1, the one this library reads");
    const JsonValue* model = config.find("model");
    if (!model) fail(path + " is damaged: model is missing");
    // A null model is told apart from a damaged one, so the message says training never began.
    if (model->kind == JsonValue::Kind::Null)
        fail(directory + " holds no model yet: its run was stopped before training began");
    if (model->kind != JsonValue::Kind::Object) fail(path + " is damaged: model is not a record");
    static const char* const known[] = {"vocab_size", "max_seq_len", "embed_dim", "num_heads",
                                        "hidden_dim", "num_layers", "use_bias"};
    // Unknown member names are refused rather than ignored, so a record with fields this reader
    // does not understand is never taken as complete.
    for (const auto& member : model->members) {
        bool found = false;
        for (const char* name : known) found = found || member.first == name;
        if (!found) fail(path + " is damaged: unknown field model." + escape_bytes(member.first));
    }
    // The bounds the command line checks its settings against.
    constexpr std::uint64_t kWidth = 1u << 20;
    ModelArchitecture architecture;
    architecture.vocab_size = model_size(*model, path, "vocab_size", 1u << 24);
    architecture.max_seq_len = model_size(*model, path, "max_seq_len", kWidth);
    architecture.embed_dim = model_size(*model, path, "embed_dim", kWidth);
    architecture.num_heads = model_size(*model, path, "num_heads", kWidth);
    architecture.hidden_dim = model_size(*model, path, "hidden_dim", kWidth);
    architecture.num_layers = model_size(*model, path, "num_layers", 1u << 16);
    const JsonValue* bias = model->find("use_bias");
    if (!bias) fail(path + " is damaged: model.use_bias is missing");
    if (bias->kind != JsonValue::Kind::Boolean) fail(path + " is damaged: model.use_bias is not true or false");
    architecture.has_bias = bias->boolean;
    return architecture;
}

// A file's byte count and its SHA-256 as hex text, in the form state.json records them and
// file_record computes them; verify_weights compares the two field by field.
struct FileRecord {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The records state.json keeps of the weights file: the current one ("files") and, while
// the file is being replaced, the next one ("pending"); either may match.
std::vector<FileRecord> weights_records(const std::string& directory) {
    const std::string path = join(directory, kStateFile);
    const JsonValue state = read_json_object(path, "run state");
    std::vector<FileRecord> records;
    // files is read before pending. Either table may be absent or may lack the weights entry; only
    // a table that is present but not an object fails.
    for (const char* table : {"files", "pending"}) {
        const JsonValue* entries = state.find(table);
        if (!entries) continue;
        if (entries->kind != JsonValue::Kind::Object) fail(path + " is damaged: " + table + " is not a record");
        const JsonValue* entry = entries->find(kWeightsFile);
        if (!entry) continue;
        const std::string field = std::string(table) + "['" + kWeightsFile + "']";
        const JsonValue* bytes = entry->kind == JsonValue::Kind::Object ? entry->find("bytes") : nullptr;
        const JsonValue* sha = entry->kind == JsonValue::Kind::Object ? entry->find("sha256") : nullptr;
        FileRecord record;
        // An entry must hold exactly bytes and sha256 and nothing more. An entry that is not an
        // object fails here, because both lookups are then null.
        if (!bytes || !sha || entry->members.size() != 2 || !whole_number(*bytes, UINT64_MAX, record.bytes) ||
            sha->kind != JsonValue::Kind::String)
            fail(path + " is damaged: " + field + " is not a record of bytes and sha256");
        record.sha256 = sha->text;
        records.push_back(std::move(record));
    }
    // With neither table recording the weights, there is nothing to compare against, so the run is
    // refused rather than opened unchecked.
    if (records.empty())
        fail(path + " records no checksum of " + kWeightsFile + "; the weights cannot be verified "
             "(open_run(directory, false) skips the check)");
    return records;
}

// The size and SHA-256 of a regular file, read no further than the size it had when
// opened.
FileRecord file_record(const std::string& path) {
    InputFile file(path);
    if (!file.is_open()) fail(path + ": cannot open the weights file (missing, unreadable or not a regular file)");
    std::istream& in = file.stream();
    FileRecord record;
    // The size is fixed when the file is opened; a file that shrinks while being hashed makes a
    // read fail.
    std::uint64_t remaining = stream_remaining(in);
    Sha256 hash;
    // Hashing in 64 KiB chunks keeps memory use the same whatever the file's size.
    std::vector<char> buffer(1 << 16);
    while (remaining > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        if (!in.read(buffer.data(), static_cast<std::streamsize>(chunk))) fail(path + ": cannot read the weights file");
        hash.update(buffer.data(), chunk);
        record.bytes += chunk;
        remaining -= chunk;
    }
    record.sha256 = Sha256::hex(hash.finish());
    return record;
}

// Accepts the file when it matches either record in both size and hash. Otherwise it reports
// truncation only when the file is shorter than the largest recorded size and matches no recorded
// size. With records of 1000 and 1200 bytes, a 900-byte file gives "truncated (900 of 1200
// bytes)", while a 1000-byte file with another hash gives a checksum mismatch.
void verify_weights(const std::string& directory) {
    const std::vector<FileRecord> records = weights_records(directory);
    const std::string path = join(directory, kWeightsFile);
    const FileRecord actual = file_record(path);
    std::uint64_t expected = 0;
    bool size_recorded = false;
    for (const FileRecord& record : records) {
        if (record.bytes == actual.bytes && record.sha256 == actual.sha256) return;
        expected = std::max(expected, record.bytes);
        size_recorded = size_recorded || record.bytes == actual.bytes;
    }
    if (actual.bytes < expected && !size_recorded)
        fail(path + " is truncated (" + std::to_string(actual.bytes) + " of " + std::to_string(expected) + " bytes)");
    fail(path + " is damaged (checksum mismatch)");
}

}  // namespace

// The architecture is read first because the tokenizer check and the model both depend on it. The
// weights are verified before the model is built, so a mismatched file is refused before any model
// memory is allocated.
TrainedRun open_run(const std::string& directory, bool verify) {
    // An empty name would join to a bare file name, which would then be resolved against the
    // working directory.
    if (directory.empty()) fail("'' is not a directory name");
    // A NUL byte cannot be passed to the operating system inside a file name, so such a name is
    // refused before any file is touched.
    if (directory.find('\0') != std::string::npos) fail("a directory name holding a NUL byte");
    TrainedRun run;
    run.directory = directory;
    run.architecture = read_architecture(directory);

    // By both paths: the recorded vocabulary path is relative, and looked up in the working
    // directory first, where a file of the same name may belong to something else.
    const std::string tokenizer_path = join(directory, kTokenizerFile);
    try {
        run.tokenizer = BPETokenizer::load(tokenizer_path, tokenizer_path + ".vocab");
    } catch (const std::exception& error) {
        fail("cannot load the tokenizer " + tokenizer_path + " with its vocabulary " + tokenizer_path + ".vocab (" +
             error.what() + ")");
    }
    // Checked before the weights are hashed or loaded, so a tokenizer from another run is reported
    // without reading the weights file.
    if (run.tokenizer.vocabulary().size() != run.architecture.vocab_size)
        fail("the tokenizer of " + directory + " has " + std::to_string(run.tokenizer.vocabulary().size()) +
             " tokens but the model was made for " + std::to_string(run.architecture.vocab_size) +
             ": the files do not belong together");

    if (verify) verify_weights(directory);
    const std::string weights = join(directory, kWeightsFile);
    try {
        // Construction and loading are wrapped separately: a failure the sizes cause is reported
        // against config.json, and a failure in load_weights against the weights file.
        run.model = std::make_unique<LanguageModel>(run.architecture);
    } catch (const std::exception& error) {
        fail("cannot build the model described in " + join(directory, kConfigFile) + " (" + error.what() + ")");
    }
    try {
        load_weights(weights, *run.model);
    } catch (const std::exception& error) {
        fail(weights + " does not fit the model described in " + join(directory, kConfigFile) + " (" +
             error.what() + ")");
    }
    return run;
}

}  // namespace kavri
