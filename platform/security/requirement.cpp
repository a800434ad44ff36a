/*
 * Turns requirement text into a tree of clauses and tests that tree against the facts of a
 * signature. Parsing takes two passes: Tokenize cuts the whole text into tokens, then Parser
 * descends over them through Or, And, Unary and Primary, which gives "or" the weakest binding and
 * "!" the strongest. A null Node means failure at each level of the descent, and the error string
 * keeps the first message written. The finished tree is held through pointers to const, and
 * Matches walks it without changing it.
 */
#include "security/requirement.h"

#include <cctype>
#include <utility>
#include <vector>

namespace plat::security {

// One clause or operator of a parsed requirement. op decides which other members count: kAnd and
// kOr need both children, kNot uses left alone. Matches follows those pointers without a null
// check, so a node must be built with the children its op calls for.
class RequirementNode {
public:
    enum class Op {
        kAnd,
        kOr,
        kNot,
        kIdentifier,
        kAnchorApple,
        kAnchorGeneric,
        kAnchorTrusted,
        kLeafSubject,
        kLeafSubjectExists,
        kLeafField
    };

    Op op;
    std::string key;    // the subject field or the OID
    std::string value;  // the identifier or the subject's value
    std::shared_ptr<const RequirementNode> left;
    std::shared_ptr<const RequirementNode> right;

    bool Matches(const SigningFacts& f) const {
        switch (op) {
            case Op::kAnd:
                return left->Matches(f) && right->Matches(f);
            case Op::kOr:
                return left->Matches(f) || right->Matches(f);
            case Op::kNot:
                return !left->Matches(f);
            case Op::kIdentifier:
                // An empty identifier in the facts matches nothing, not even the clause identifier
                // "".
                return !f.identifier.empty() && f.identifier == value;
            case Op::kAnchorApple:
                return f.anchorApple;
            case Op::kAnchorGeneric:
                // Apple's own code passes this too, so "anchor apple generic" holds wherever
                // "anchor apple" does.
                return f.anchorApple || f.anchorAppleGeneric;
            case Op::kAnchorTrusted:
                return f.anchorTrusted;
            case Op::kLeafSubject: {
                auto it = f.leafSubject.find(key);
                // A missing field is a mismatch, not an error. A present one must be equal byte
                // for byte, case included.
                return it != f.leafSubject.end() && it->second == value;
            }
            case Op::kLeafSubjectExists:
                return f.leafSubject.count(key) != 0;
            case Op::kLeafField:
                return f.leafFields.count(key) != 0;
        }
        return false;
    }
};

namespace {

using Node = std::shared_ptr<const RequirementNode>;
using Op = RequirementNode::Op;

struct Token {
    enum class Kind { kEnd, kWord, kString, kPunct };
    Kind kind = Kind::kEnd;
    std::string text;
    // Byte offset of the token's first character, counted from 0 and used in messages; for a
    // string it is the opening quote.
    size_t at = 0;
};

// The dot and the dash count as word characters, so subject.OU arrives as one token. The cast is
// needed because isalnum is undefined for negative char values.
bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Splits the text; false with `error` for a character the language has no
// use for, an open string or an open comment.
bool Tokenize(const std::string& s, std::vector<Token>* out, std::string* error) {
    size_t i = 0;
    auto fail = [&](size_t at, const std::string& what) {
        *error = what + " at offset " + std::to_string(at);
        return false;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            if (end == std::string::npos) {
                return fail(i, "unterminated comment");
            }
            i = end + 2;
        } else if (c == '"') {
            Token t{Token::Kind::kString, {}, i};
            ++i;
            bool closed = false;
            while (i < s.size()) {
                // A backslash makes the next character literal: \" adds a quote without ending the
                // string, and \n adds the letter n.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    t.text += s[i + 1];
                    i += 2;
                } else if (s[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    t.text += s[i++];
                }
            }
            if (!closed) {
                return fail(t.at, "unterminated string");
            }
            out->push_back(std::move(t));
        } else if ((c == '&' || c == '|') && i + 1 < s.size() && s[i + 1] == c) {
            // The symbols become words here, so the parser knows one spelling of each operator. A
            // lone & or | ends in the unexpected character error below.
            out->push_back({Token::Kind::kWord, c == '&' ? "and" : "or", i});
            i += 2;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=' || c == '!') {
            out->push_back({Token::Kind::kPunct, std::string(1, c), i});
            ++i;
        } else if (IsWordChar(c)) {
            Token t{Token::Kind::kWord, {}, i};
            while (i < s.size() && IsWordChar(s[i])) {
                t.text += s[i++];
            }
            out->push_back(std::move(t));
        } else {
            return fail(i, std::string("unexpected character '") + c + "'");
        }
    }
    // Peek and Next rely on this closing token: the list is never empty, and looking ahead needs
    // no bounds check.
    out->push_back({Token::Kind::kEnd, {}, s.size()});
    return true;
}

// Words that cannot stand unquoted as a value. "apple" and "leaf" are not among them, so
// identifier apple parses, while identifier and needs quotes around its value.
bool IsKeyword(const std::string& w) {
    return w == "and" || w == "or" || w == "identifier" || w == "anchor" || w == "certificate" ||
           w == "cert" || w == "exists";
}

class Parser {
public:
    Parser(std::vector<Token> tokens, std::string* error)
        : m_tokens(std::move(tokens)), m_error(error) {}

    Node Whole() {
        Node n = Or();
        // Leftover tokens are an error. In "anchor apple foo" the tree for "anchor apple" is
        // already complete, and the rest gives "unexpected 'foo' at offset 13".
        if (n && Peek().kind != Token::Kind::kEnd) {
            return Fail("unexpected '" + Peek().text + "'");
        }
        return n;
    }

private:
    const Token& Peek() const { return m_tokens[m_pos]; }
    // Returns the current token and steps past it, but stays put on kEnd, so m_pos remains a valid
    // index.
    const Token& Next() { return m_tokens[m_pos < m_tokens.size() - 1 ? m_pos++ : m_pos]; }
    bool IsWord(const char* w) const {
        return Peek().kind == Token::Kind::kWord && Peek().text == w;
    }
    bool IsPunct(const char* p) const {
        return Peek().kind == Token::Kind::kPunct && Peek().text == p;
    }

    Node Fail(const std::string& what) {
        // The first message wins, since it was written closest to the trouble; callers further up
        // just pass the null on.
        if (m_error->empty()) {
            const Token& t = Peek();
            *m_error = (t.kind == Token::Kind::kEnd ? what + " at the end"
                                                    : what + " at offset " + std::to_string(t.at));
        }
        return nullptr;
    }

    // For trouble noticed after the offending token was consumed, when Peek would give the wrong
    // offset.
    Node FailAt(size_t at, const std::string& what) {
        if (m_error->empty()) {
            *m_error = what + " at offset " + std::to_string(at);
        }
        return nullptr;
    }

    static Node Make(Op op, std::string key = {}, std::string value = {}, Node l = nullptr,
                     Node r = nullptr) {
        auto n = std::make_shared<RequirementNode>();
        n->op = op;
        n->key = std::move(key);
        n->value = std::move(value);
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // "x or y and z" becomes x or (y and z), because And takes "y and z" before this loop looks
    // for another "or". Equal operators group to the left.
    Node Or() {
        Node l = And();
        while (l && IsWord("or")) {
            Next();
            Node r = And();
            if (!r) {
                return nullptr;
            }
            l = Make(Op::kOr, {}, {}, l, r);
        }
        return l;
    }

    Node And() {
        Node l = Unary();
        while (l && IsWord("and")) {
            Next();
            Node r = Unary();
            if (!r) {
                return nullptr;
            }
            l = Make(Op::kAnd, {}, {}, l, r);
        }
        return l;
    }

    Node Unary() {
        // Bounded, so that a hostile text cannot exhaust the stack.
        if (++m_depth > kMaxDepth) {
            return Fail("nesting too deep");
        }
        Node n = UnaryBody();
        --m_depth;
        return n;
    }

    // "!" takes just the next unary: "! anchor apple and anchor trusted" negates the first clause
    // alone.
    Node UnaryBody() {
        if (IsPunct("!")) {
            Next();
            Node n = Unary();
            return n ? Make(Op::kNot, {}, {}, n) : nullptr;
        }
        if (IsPunct("(")) {
            Next();
            Node n = Or();
            if (!n) {
                return nullptr;
            }
            if (!IsPunct(")")) {
                return Fail("expected ')'");
            }
            Next();
            return n;
        }
        return Primary();
    }

    // A quoted string, or a bare word that is not a keyword.
    bool Value(std::string* out) {
        const Token& t = Peek();
        if (t.kind == Token::Kind::kString ||
            (t.kind == Token::Kind::kWord && !IsKeyword(t.text))) {
            *out = Next().text;
            return true;
        }
        Fail("expected a string");
        return false;
    }

    Node Primary() {
        // Chains of and/or nest as deep as they are long when checked.
        if (++m_clauses > kMaxClauses) {
            return Fail("too many clauses");
        }
        if (IsWord("identifier")) {
            Next();
            if (IsPunct("=")) {
                Next();
            }
            std::string value;
            return Value(&value) ? Make(Op::kIdentifier, {}, value) : nullptr;
        }
        if (IsWord("anchor")) {
            Next();
            // "apple" is complete by itself, so when "generic" does not follow, the next token is
            // left for the caller.
            if (IsWord("apple")) {
                Next();
                if (IsWord("generic")) {
                    Next();
                    return Make(Op::kAnchorGeneric);
                }
                return Make(Op::kAnchorApple);
            }
            if (IsWord("trusted")) {
                Next();
                return Make(Op::kAnchorTrusted);
            }
            return Fail("expected 'apple', 'apple generic' or 'trusted' after 'anchor'");
        }
        if (IsWord("certificate") || IsWord("cert")) {
            Next();
            return Certificate();
        }
        if (Peek().kind == Token::Kind::kEnd) {
            return Fail("expected a requirement");
        }
        return Fail("unexpected '" + Peek().text + "'");
    }

    // After "certificate": leaf[subject.X] = "V", leaf[subject.X],
    // leaf[field.OID] or leaf[field.OID] exists.
    Node Certificate() {
        if (!IsWord("leaf")) {
            return Fail("expected 'leaf' (the only certificate known here)");
        }
        Next();
        if (!IsPunct("[")) {
            return Fail("expected '['");
        }
        Next();
        if (Peek().kind != Token::Kind::kWord) {
            return Fail("expected a certificate field");
        }
        // The key is consumed before it is judged, so its offset is kept for the messages below.
        const size_t keyAt = Peek().at;
        const std::string key = Next().text;
        if (!IsPunct("]")) {
            return Fail("expected ']'");
        }
        Next();
        constexpr std::string_view kSubject = "subject.";
        constexpr std::string_view kField = "field.";
        if (key.size() > kSubject.size() && key.compare(0, kSubject.size(), kSubject) == 0) {
            const std::string field = key.substr(kSubject.size());
            if (IsPunct("=")) {
                Next();
                std::string value;
                return Value(&value) ? Make(Op::kLeafSubject, field, value) : nullptr;
            }
            // "exists" is optional and changes nothing: with or without it the same node results.
            if (IsWord("exists")) {
                Next();
            }
            return Make(Op::kLeafSubjectExists, field);
        }
        // The key must be longer than the prefix, so oid is never empty and front() and back() are
        // valid on it. A bare "field." is reported as an unknown field.
        if (key.size() > kField.size() && key.compare(0, kField.size(), kField) == 0) {
            const std::string oid = key.substr(kField.size());
            if (oid.find_first_not_of("0123456789.") != std::string::npos || oid.front() == '.' ||
                oid.back() == '.' || oid.find("..") != std::string::npos) {
                return FailAt(keyAt, "bad OID '" + oid + "'");
            }
            if (IsWord("exists")) {
                Next();
            }
            return Make(Op::kLeafField, oid);
        }
        return FailAt(keyAt, "unknown certificate field '" + key + "'");
    }

    static constexpr int kMaxDepth = 64;
    // A tree has one and/or node fewer than it has clauses, so at most 1023, which bounds the
    // recursion of Matches.
    static constexpr int kMaxClauses = 1024;

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
    int m_depth = 0;
    int m_clauses = 0;
    std::string* m_error;
};

}  // namespace

std::optional<RequirementExpr> RequirementExpr::Parse(const std::string& text, std::string* error) {
    // Fail writes only into an empty string, so text left from an earlier call would hide the new
    // message.
    error->clear();
    std::vector<Token> tokens;
    if (!Tokenize(text, &tokens, error)) {
        return std::nullopt;
    }
    Parser parser(std::move(tokens), error);
    Node root = parser.Whole();
    if (!root) {
        return std::nullopt;
    }
    RequirementExpr expr;
    expr.m_root = std::move(root);
    return expr;
}

bool RequirementExpr::Matches(const SigningFacts& facts) const {
    // An expression without a tree matches nothing.
    return m_root && m_root->Matches(facts);
}

}  // namespace plat::security
