/*
 * Turns interpreter call arguments into one slot per declared parameter and then hands them out
 * for conversion. A Signature, built once, fixes the parameter order, how many are required, the
 * name used in error messages and the docstring. BoundArgs fills its slots from positional values
 * first and keyword values second, and raises the arity and keyword TypeErrors before any
 * conversion runs. The tuple-and-dict form rebuilds the fast-call layout and reuses the fast-call
 * binding. Conversions then claim slots in increasing index order, and a failed conversion keeps
 * its pending error with a note naming the parameter.
 */
#include "python/binding/arguments.h"

#include <cstring>

#include "python/binding/py_ref.h"

namespace quorlane::py {
namespace {

[[noreturn]] void raise_type_error(const std::string& message) { throw PyError(PyExc_TypeError, message); }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// The message name depends on the form: "f" for a function, "Owner.f" for a method, "f.__new__"
// for a constructor. Every parameter without default text counts as required. For example, a
// Method with params {rows} and {rounds, "6"} gets the text signature "($self, rows, rounds=6)"
// and a required_count_ of 1.
Signature::Signature(Form form, const char* owner, const char* name, std::vector<Param> params, const char* doc)
    : name_(name), params_(std::move(params)) {
  switch (form) {
    case Form::Function: message_name_ = name_; break;
    case Form::Method: message_name_ = std::string(owner) + "." + name_; break;
    case Form::Constructor: message_name_ = name_ + ".__new__"; break;
  }
  text_signature_ += '(';  // still empty; GCC 12 misreads assigning a literal here (-Wrestrict)
  if (form == Form::Method) text_signature_ += params_.empty() ? "$self" : "$self, ";
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (i > 0) text_signature_ += ", ";
    text_signature_ += params_[i].name;
    if (params_[i].default_text != nullptr) {
      text_signature_ += '=';
      text_signature_ += params_[i].default_text;
    } else {
      ++required_count_;
    }
  }
  text_signature_ += ')';
  // The "\n--\n\n" separator after "name(...)" is the form the interpreter parses into
  // __text_signature__.
  doc_ = name_ + text_signature_ + "\n--\n\n" + doc;
}

BoundArgs::BoundArgs(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : signature_(signature), slots_(signature.params().size(), nullptr) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t total = slots_.size();
  // Only too many positionals is checked here; too few shows up below as missing arguments. With
  // total 3, required 1 and 4 given, the message reads "f() takes from 1 to 3 positional arguments
  // but 4 were given".
  if (given > total) {
    const std::string& fn = signature_.message_name();
    if (signature_.required_count() == total) {
      raise_type_error(fn + "() takes " + std::to_string(total) + " positional arguments but " +
                       std::to_string(given) + " were given");
    }
    raise_type_error(fn + "() takes from " + std::to_string(signature_.required_count()) + " to " +
                     std::to_string(total) + " positional arguments but " + std::to_string(given) + " were given");
  }
  for (std::size_t i = 0; i < given; ++i) slots_[i] = args[i];
  // Keyword values follow the positional ones in the same array, one per entry of kwnames.
  if (kwnames != nullptr) bind_keywords(args + nargs, kwnames);
  std::vector<const char*> missing;
  // This runs after keywords are bound, so a required parameter passed by keyword is not reported
  // as missing.
  for (std::size_t i = 0; i < total; ++i) {
    if (slots_[i] == nullptr && signature_.params()[i].default_text == nullptr) missing.push_back(signature_.params()[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(signature_.message_name() + "() missing " + std::to_string(missing.size()) + " required positional " +
                     (missing.size() == 1 ? "argument: " : "arguments: ") + quoted_name_list(missing));
  }
}

// Builds the kwnames tuple from the dict keys in dict iteration order, delegates to the fast-call
// constructor, and takes its slots. The slots are borrowed from args and kwargs, so they stay
// valid only while those live.
BoundArgs::BoundArgs(const Signature& signature, PyObject* args, PyObject* kwargs)
    : signature_(signature), slots_(signature.params().size(), nullptr) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> values;
  PyRef names;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    names = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!names) throw PythonErrorAlreadySet{};
    Py_ssize_t pos = 0, i = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.get(), i++, key);
    }
  }
  // Positional values followed by keyword values, the fast-call layout.
  values.reserve(static_cast<std::size_t>(nargs) + (names ? PyTuple_GET_SIZE(names.get()) : 0));
  for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
  if (names) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
      values.push_back(PyDict_GetItem(kwargs, PyTuple_GET_ITEM(names.get(), i)));
    }
  }
  BoundArgs bound(signature, values.data(), nargs, names.get());
  slots_ = std::move(bound.slots_);
}

void BoundArgs::bind_keywords(PyObject* const* values, PyObject* names) {
  const auto& params = signature_.params();
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(names, k);
    Py_ssize_t length = 0;
    // PyUnicode_AsUTF8AndSize can also fail on a str, for example one holding lone surrogates. Its
    // error is cleared so that the single TypeError below is the one raised.
    const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      raise_type_error(signature_.message_name() + "() keywords must be strings");
    }
    std::size_t match = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Lengths are compared first, so a keyword that is a prefix of a parameter name, or has one
      // as its prefix, does not match.
      if (std::strlen(params[i].name) == static_cast<std::size_t>(length) &&
          std::memcmp(params[i].name, text, static_cast<std::size_t>(length)) == 0) {
        match = i;
        break;
      }
    }
    const std::string keyword_text(text, static_cast<std::size_t>(length));
    if (match == params.size()) {
      raise_type_error(signature_.message_name() + "() got an unexpected keyword argument '" + keyword_text + "'");
    }
    // A slot that is already filled, whether by a positional value or an earlier keyword, gives
    // the interpreter's "multiple values" error.
    if (slots_[match] != nullptr) {
      raise_type_error(signature_.message_name() + "() got multiple values for argument '" + keyword_text + "'");
    }
    slots_[match] = values[k];
  }
}

// Indices must rise strictly, though they may skip. Converting the same index twice or going
// backwards throws std::logic_error, as does an index past the last parameter.
PyObject* BoundArgs::begin_conversion(std::size_t index) {
  if (index >= slots_.size() || index < next_index_) {
    throw std::logic_error("parameters of " + signature_.name() + " converted out of order");
  }
  next_index_ = index + 1;
  return slots_[index];
}

void BoundArgs::annotate_and_rethrow(std::size_t index) {
  // Adds the note to the error already pending, then throws the marker so callers leave that error
  // in place.
  add_note_to_current_error(std::string("while processing '") + signature_.params()[index].name + "'");
  throw PythonErrorAlreadySet{};
}

}  // namespace quorlane::py
