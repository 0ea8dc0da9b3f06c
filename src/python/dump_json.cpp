// The JSON text of the structure dump, written directly.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/into_python.h"
#include "python/dump.h"
#include "python/dump_order.h"

namespace veldra {

namespace {

using dump::Digits;
using dump::DumpOrder;
using dump::IdText;
using dump::kEdgeUnits;
using dump::kNodeUnits;
using dump::Words;

// Text written in pieces of a bounded size, joined once at the end: growing
// one buffer would copy it over and over and leave up to half of it unused.
class TextSink {
public:
    void write(const char* text, std::size_t size) {
        while (size > 0) {
            if (pieces_.empty() || pieces_.back().size() == kPieceSize) {
                pieces_.emplace_back();
                pieces_.back().reserve(kPieceSize);
            }
            Vector<char>& piece = pieces_.back();
            std::size_t n = std::min(size, kPieceSize - piece.size());
            piece.insert(piece.end(), text, text + n);
            text += n;
            size -= n;
            total_ += n;
        }
    }
    void write(const char* text) { write(text, std::strlen(text)); }
    void put(char c) { write(&c, 1); }

    // The text as a str. Pieces are freed as they are copied out, so the
    // whole text is held at most twice.
    PyRef finish() {
        PyRef bytes = PyRef::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total_)));
        char* at = PyBytes_AsString(bytes.get());
        for (Vector<char>& piece : pieces_) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
            Vector<char>().swap(piece);
        }
        pieces_.clear();
        return PyRef::check(
            PyUnicode_DecodeASCII(PyBytes_AsString(bytes.get()), static_cast<Py_ssize_t>(total_), nullptr));
    }

private:
    static constexpr std::size_t kPieceSize = std::size_t{1} << 16;
    Vector<Vector<char>> pieces_;
    std::size_t total_ = 0;
};

// The `encode` method of the encoder that json.dumps(o, indent=indent,
// default=repr) makes: called with o, it returns the same text.
PyRef json_encode_method(std::uint64_t indent) {
    PyRef json = PyRef::check(into_python(PyImport_ImportModule, "json"));
    PyRef encoder_class = PyRef::check(into_python(PyObject_GetAttrString, json.get(), "JSONEncoder"));
    PyRef builtins = PyRef::check(into_python(PyImport_ImportModule, "builtins"));
    PyRef repr = PyRef::check(into_python(PyObject_GetAttrString, builtins.get(), "repr"));
    PyRef kwargs = PyRef::check(PyDict_New());
    check_status(PyDict_SetItemString(kwargs.get(), "indent", PyRef::check(PyLong_FromUnsignedLongLong(indent)).get()));
    check_status(PyDict_SetItemString(kwargs.get(), "default", repr.get()));
    PyRef no_args = PyRef::check(PyTuple_New(0));
    PyRef encoder = PyRef::check(into_python(PyObject_Call, encoder_class.get(), no_args.get(), kwargs.get()));
    return PyRef::check(into_python(PyObject_GetAttrString, encoder.get(), "encode"));
}

// encode(o), which must be a str.
PyRef encode_with(const PyRef& encode, PyObject* o) {
    PyRef text = PyRef::check(into_python(PyObject_CallFunctionObjArgs, encode.get(), o, nullptr));
    if (!PyUnicode_Check(text.get())) {
        set_error(PyExc_TypeError, "the JSON encoder did not return a string");
        throw PythonError{};
    }
    return text;
}

// The dump as the text json.dumps(dump, indent=indent, default=repr) gives,
// written directly: exact str, int, bool and None values the way that
// encoder writes them, every other value by that encoder itself, in the
// order the text lists them.
class JsonDump {
public:
    using W = Words;

    // The deepest line of the text stands at this level, and a value's own
    // lines are moved in from there.
    static constexpr std::uint64_t kLevels = 4;

    JsonDump(const DumpOrder& order, std::uint64_t indent, TextSink& out) : order_(order), indent_(indent), out_(out) {
        margin_.assign(1 + kLevels * indent, ' ');
        margin_[0] = '\n';
    }

    void write() {
        open('{');
        key_at(1, W::schema);
        string(W::schema_name);
        out_.put(',');
        key_at(1, W::root);
        string(W::w0);
        out_.put(',');
        key_at(1, W::nodes);
        bool first = true;
        for (const WNode* n : order_.wnodes()) node(n, first);
        for (const UNode* n : order_.unodes()) node(n, first);
        close_list(1, first);
        out_.put(',');
        key_at(1, W::edges);
        first = true;
        for (const WNode* n : order_.wnodes()) node_edges(n, first);
        for (const UNode* n : order_.unodes()) node_edges(n, first);
        close_list(1, first);
        out_.put(',');
        key_at(1, W::weights);
        first = true;
        for (std::size_t i = 0; i < order_.weights().size(); ++i) {
            interruption_point();
            item_at(2, first);
            open('{');
            key_at(3, W::id);
            id('a', i);
            out_.put(',');
            key_at(3, W::value);
            value(order_.weights()[i]->object(), 3);
            close_at(2, '}');
        }
        close_list(1, first);
        close_at(0, '}');
    }

private:
    void newline_at(std::uint64_t level) {
        interruption_point(level * indent_ / 64);
        out_.write(margin_.data(), 1 + level * indent_);
    }
    void open(char bracket) { out_.put(bracket); }
    // Closes a container whose items stood at `level` + 1.
    void close_at(std::uint64_t level, char bracket) {
        newline_at(level);
        out_.put(bracket);
    }
    // Closes a list opened by item_at, or writes "[]" when it had no items.
    void close_list(std::uint64_t level, bool no_items) {
        if (no_items) {
            out_.write("[]");
        } else {
            close_at(level, ']');
        }
    }
    void key_at(std::uint64_t level, int key) {
        newline_at(level);
        out_.put('"');
        out_.write(W::text[key]);
        out_.write("\": ");
    }
    // Starts an item of a list whose items stand at `level`, opening the list
    // before the first one.
    void item_at(std::uint64_t level, bool& first) {
        if (first) {
            open('[');
            first = false;
        } else {
            out_.put(',');
        }
        newline_at(level);
    }
    void id(char letter, std::size_t number) {
        IdText text(letter, number);
        out_.put('"');
        out_.write(text.text, static_cast<std::size_t>(text.size));
        out_.put('"');
    }
    void unsigned_number(std::uint64_t n) {
        Digits digits(n);
        out_.write(digits.begin(), digits.size());
    }
    void string(int word) {
        out_.put('"');
        out_.write(W::text[word]);
        out_.put('"');
    }

    void node_head(char letter, std::size_t number, const Node* n, bool weighted, int variant) {
        open('{');
        key_at(3, W::id);
        id(letter, number);
        out_.put(',');
        key_at(3, W::enum_);
        string(weighted ? W::WKind : W::UKind);
        out_.put(',');
        key_at(3, W::layer);
        string(weighted ? W::weighted : W::unweighted);
        out_.put(',');
        key_at(3, W::paths);
        unsigned_number(n->paths);
        out_.put(',');
        key_at(3, W::max_depth);
        unsigned_number(n->max_depth);
        out_.put(',');
        key_at(3, W::variant);
        string(variant);
        out_.put(',');
    }

    void run_values(const SegmentSlice& run) {
        key_at(3, W::values_top_first);
        bool first = true;
        interruption_point(run.len());
        for (const StackValue& v : run) {
            item_at(4, first);
            value(v.object(), 4);
        }
        close_list(3, first);
    }

    // A node of either layer.
    template <class N>
    void node(const N* n, bool& first) {
        constexpr bool weighted = std::is_same_v<N, WNode>;
        constexpr char letter = weighted ? 'w' : 'u';
        interruption_point(kNodeUnits);
        item_at(2, first);
        std::size_t number = order_.id(n);
        if (const auto* s = as_segment(n)) {
            node_head(letter, number, n, weighted, W::Segment);
            run_values(s->segment);
        } else if (const auto* b = as_branch(n)) {
            node_head(letter, number, n, weighted, W::Branch);
            if constexpr (weighted) {
                key_at(3, W::empty_weights);
                bool none = true;
                for (const WeightRef& w : b->empty_weights) {
                    item_at(4, none);
                    id('a', order_.id(w.get()));
                }
                close_list(3, none);
            } else {
                key_at(3, W::empty);
                out_.write(b->empty ? "true" : "false");
            }
        } else if constexpr (weighted) {
            node_head(letter, number, n, true, W::Shared);
            key_at(3, W::weight);
            id('a', order_.id(as_wshared(n)->weight.get()));
        }
        close_at(2, '}');
    }

    void edge_head(bool& first, char from_letter, std::size_t from, char to_letter, std::size_t to, int kind) {
        item_at(2, first);
        open('{');
        key_at(3, W::from);
        id(from_letter, from);
        out_.put(',');
        key_at(3, W::to);
        id(to_letter, to);
        out_.put(',');
        key_at(3, W::kind);
        string(kind);
    }

    template <class Edges>
    void stack_edges(char letter, std::size_t from, const Edges& entries, bool& first) {
        for (const auto& entry : entries) {
            for (std::uint32_t i = 0; i < entry.alternatives.size(); ++i) {
                interruption_point(kEdgeUnits);
                edge_head(first, letter, from, letter, order_.id(entry.alternatives[i].get()), W::stack);
                out_.put(',');
                key_at(3, W::value);
                value(entry.key.object(), 3);
                out_.put(',');
                key_at(3, W::alternative);
                unsigned_number(i);
                close_at(2, '}');
            }
        }
    }

    // The edges that leave a node of either layer.
    template <class N>
    void node_edges(const N* n, bool& first) {
        constexpr char letter = std::is_same_v<N, WNode> ? 'w' : 'u';
        interruption_point();
        std::size_t from = order_.id(n);
        if (const auto* s = as_segment(n)) {
            edge_head(first, letter, from, letter, order_.id(s->next.get()), W::segment_next);
            close_at(2, '}');
        } else if (const auto* b = as_branch(n)) {
            stack_edges(letter, from, b->edges, first);
        } else if constexpr (letter == 'w') {
            edge_head(first, 'w', from, 'u', order_.id(as_wshared(n)->stacks.get()), W::shared_stacks);
            close_at(2, '}');
        }
    }

    // A value standing at `level`, as the encoder writes it there: its
    // checks in its order (str, None, True, False, int, float, list or
    // tuple, dict, else the text of repr), the common cases written here.
    void value(PyObject* o, std::uint64_t level) {
        if (PyUnicode_Check(o)) {
            if (string_value(o)) return;
        } else if (o == Py_None) {
            return out_.write("null");
        } else if (o == Py_True) {
            return out_.write("true");
        } else if (o == Py_False) {
            return out_.write("false");
        } else if (PyLong_Check(o)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow) {
                if (n < 0) out_.put('-');
                Digits digits(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
                return out_.write(digits.begin(), digits.size());
            }
        } else if (!PyFloat_Check(o) && !PyList_Check(o) && !PyTuple_Check(o) && !PyDict_Check(o) &&
                   !claims_json_type(o)) {
            PyRef text = PyRef::check(into_python(PyObject_Repr, o));
            if (string_value(text.get())) return;
            return encoded(text.get(), level);
        }
        encoded(o, level);
    }

    // Whether isinstance() counts `o` as one of the types the encoder writes
    // as themselves, through a __class__ of another type.
    bool claims_json_type(PyObject* o) {
        if (!json_types_) {
            json_types_ = PyRef::check(PyTuple_Pack(6, &PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyList_Type,
                                                    &PyTuple_Type, &PyDict_Type));
        }
        int claims = into_python(PyObject_IsInstance, o, json_types_.get());
        if (claims < 0) throw PythonError{};
        return claims == 1;
    }

    // A str written with its escapes; false (nothing written) when it holds
    // lone surrogates, which the encoder writes its own way.
    // (A copy, not the str's own UTF-8 form: asking for that would keep one
    // in every non-ASCII value of the graph.)
    bool string_value(PyObject* s) {
        PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(s));
        if (!utf8) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError{};
            PyErr_Clear();
            return false;
        }
        escaped(PyBytes_AsString(utf8.get()), static_cast<std::size_t>(PyBytes_Size(utf8.get())));
        return true;
    }

    // A str as the encoder writes it with ensure_ascii: printable ASCII as it
    // is, short escapes for the usual controls, \uXXXX (a surrogate pair
    // beyond the first plane) for the rest.
    void escaped(const char* utf8, std::size_t size) {
        interruption_point(size);
        out_.put('"');
        const auto* at = reinterpret_cast<const unsigned char*>(utf8);
        const auto* end = at + size;
        while (at < end) {
            const auto* plain = at;
            while (plain < end && *plain >= ' ' && *plain <= '~' && *plain != '"' && *plain != '\\') ++plain;
            out_.write(reinterpret_cast<const char*>(at), static_cast<std::size_t>(plain - at));
            at = plain;
            if (at == end) break;
            std::uint32_t c = *at++;
            if (c >= 0x80) {
                int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
                c &= 0x3F >> more;
                for (int i = 0; i < more; ++i) c = (c << 6) | (*at++ & 0x3F);
            }
            switch (c) {
                case '"': out_.write("\\\""); break;
                case '\\': out_.write("\\\\"); break;
                case '\n': out_.write("\\n"); break;
                case '\r': out_.write("\\r"); break;
                case '\t': out_.write("\\t"); break;
                case '\b': out_.write("\\b"); break;
                case '\f': out_.write("\\f"); break;
                default:
                    if (c >= 0x10000) {
                        c -= 0x10000;
                        unicode_escape(0xD800 | (c >> 10));
                        unicode_escape(0xDC00 | (c & 0x3FF));
                    } else {
                        unicode_escape(c);
                    }
            }
        }
        out_.put('"');
    }
    void unicode_escape(std::uint16_t unit) {
        char text[8];
        std::snprintf(text, sizeof text, "\\u%04x", unit);
        out_.write(text, 6);
    }

    // Any other value, by the encoder: its text at the top level, with every
    // line after the first moved in to `level`.
    void encoded(PyObject* o, std::uint64_t level) {
        if (!encode_) encode_ = json_encode_method(indent_);
        PyRef text = encode_with(encode_, o);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (!utf8) throw PythonError{};
        interruption_point(static_cast<std::uint64_t>(size));
        for (const char* end = utf8 + size; utf8 < end;) {
            const char* line_end = static_cast<const char*>(std::memchr(utf8, '\n', static_cast<std::size_t>(end - utf8)));
            if (!line_end) line_end = end;
            out_.write(utf8, static_cast<std::size_t>(line_end - utf8));
            utf8 = line_end;
            if (utf8 < end) {
                ++utf8;
                newline_at(level);
            }
        }
    }

    const DumpOrder& order_;
    std::uint64_t indent_;
    Vector<char> margin_;  // a newline and the spaces of kLevels levels
    TextSink& out_;
    PyRef encode_;
    PyRef json_types_;
};

constexpr std::uint64_t kLargestWrittenIndent = std::uint64_t{1} << 16;

// The text json.dumps gives, from the module itself.
PyRef dump_json_by_module(const WNode* root, std::uint64_t indent) {
    PyRef dump = dump_structure(root);
    return encode_with(json_encode_method(indent), dump.get());
}

}  // namespace

PyRef dump_json(const WNode* root, std::uint64_t indent) {
    // An absurd indent fails in the module as it always has (too long a
    // string), instead of writing spaces until memory runs out.
    if (indent > kLargestWrittenIndent) return dump_json_by_module(root, indent);
    TextSink text;
    {
        DumpOrder order(root);
        JsonDump(order, indent, text).write();
    }
    // The numbering is gone before the text is copied out: at the end the
    // text is held twice, and nothing else.
    return text.finish();
}

}  // namespace veldra
