// Written with libxml2's text writer, which escapes what the lines hold.
#include "host/expect/junit_report.h"

#include <libxml/xmlwriter.h>

#include <memory>

#include "host/base/decimal_text.h"

namespace zemra::expect {
namespace {

// Lets the unique_ptr in WriteJUnitReport free the writer on its failing returns too.
struct WriterDeleter {
  void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};

void SayNothing(void*, const char*, ...) {}

// libxml2 takes text as unsigned char; the cast converts nothing, so the bytes must already be
// UTF-8, as the document declares.
const xmlChar* X(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

// Each call answers -1 on failure; the first one fails the whole report.
bool Write(xmlTextWriter* w, const std::string& suiteName, const std::vector<Verdict>& verdicts,
           uint64_t runNs) {
  // The totals are attributes of testsuite, written before its first testcase, so the failures
  // need a pass of their own.
  size_t failures = 0;
  for (const Verdict& v : verdicts) failures += v.met ? 0 : 1;
  // Belongs to the element started last, so it must be called before a child element closes that
  // start tag.
  auto attribute = [w](const char* name, const std::string& value) {
    return xmlTextWriterWriteAttribute(w, X(name), X(value.c_str())) >= 0;
  };
  // The chain stops at the first call that fails, and its order is the order in the document. The
  // run time goes out in seconds: 1'500'000'000 ns is 1.5.
  if (xmlTextWriterSetIndent(w, 1) < 0 ||
      xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) < 0 ||
      xmlTextWriterStartElement(w, X("testsuites")) < 0 ||
      xmlTextWriterStartElement(w, X("testsuite")) < 0 || !attribute("name", suiteName) ||
      !attribute("tests", std::to_string(verdicts.size())) ||
      !attribute("failures", std::to_string(failures)) ||
      !attribute("time", DecimalText(static_cast<double>(runNs) / 1e9))) {
    return false;
  }
  for (const Verdict& v : verdicts) {
    const std::string name = SecondsText(v.expected.line.timeNs) + " " + v.expected.line.text;
    if (xmlTextWriterStartElement(w, X("testcase")) < 0 || !attribute("name", name) ||
        !attribute("classname", suiteName)) {
      return false;
    }
    // A met expectation leaves its testcase without a failure child, which is how JUnit marks a
    // pass.
    if (!v.met) {
      if (xmlTextWriterStartElement(w, X("failure")) < 0 || !attribute("message", UnmetLine(v)) ||
          xmlTextWriterEndElement(w) < 0) {
        return false;
      }
    }
    if (xmlTextWriterEndElement(w) < 0) return false;
  }
  // testsuite and testsuites are still open here; ending the document closes both.
  return xmlTextWriterEndDocument(w) >= 0;
}

}  // namespace

Status WriteJUnitReport(const std::string& path, const std::string& suiteName,
                        const std::vector<Verdict>& verdicts, uint64_t runNs) {
  // The failure is said once, as the result, not also by the library on the standard error.
  xmlSetGenericErrorFunc(nullptr, &SayNothing);
  std::unique_ptr<xmlTextWriter, WriterDeleter> writer(xmlNewTextWriterFilename(path.c_str(), 0));
  if (writer == nullptr) return Error(path, 0, "cannot create the JUnit report");
  if (!Write(writer.get(), suiteName, verdicts, runNs)) {
    return Error(path, 0, "cannot write the JUnit report");
  }
  // Output is buffered, so a full disk may show only now; left to the deleter, that error would be
  // lost.
  if (xmlTextWriterFlush(writer.get()) < 0) return Error(path, 0, "cannot write the JUnit report");
  return {};
}

}  // namespace zemra::expect
