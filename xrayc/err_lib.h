// The system's one exception type. Every module derives a small family of errors from
// XCErr; the same class serves as a stored status object, and each error with a non-zero
// code is also copied into one process-wide last error.
#pragma once

#include <exception>
#include <string>

namespace xrayc {

class XCErr : public std::exception {
  public:
    XCErr(int ifacil = 0, int ier = 0, const std::string& message = std::string(),
          const std::string& facility = std::string(), int lineno = -1, int idbglevel = 2147483647);
    XCErr(const XCErr& other);
    XCErr& operator=(const XCErr& other);
    ~XCErr() override;

    // Code = (ifacil << 16) | ier; returns the code.
    int set(int ifacil, int ier, const std::string& message, const std::string& facility,
            int lineno, int idbglevel);
    // From the operating system's current error number; returns that number.
    int set(const std::string& facility, int lineno = -1, int idbglevel = 2147483647);
    // From a standard exception; returns -9999.
    int set(const std::exception& e, const std::string& facility, int lineno = -1,
            int idbglevel = 2147483647);
    void setMessage(const std::string& message, int lineno = -1, int idbglevel = 2147483647);
    void appMessage(const std::string& more);
    void clear();

    bool testErr() const { return m_err != 0; }
    // Whether it is a refusal for lack of memory: a std::bad_alloc or ENOMEM taken in, or a
    // module's error that says so.
    bool noMemory() const { return m_bNoMemory; }
    std::string getFacility() const { return m_module; }
    int get(std::string* s = nullptr) const;
    const char* what() const noexcept override;

  protected:
    // Marks the error, also in the copy kept as the last error.
    void setNoMemory();

    std::string m_msg;
    std::string m_module;
    int m_err = 0;
    int m_line = -1;
    bool m_bNoMemory = false;

  private:
    void compose();
    void report(int idbglevel) const;
    void storeLast() const;

    // what() text, rebuilt whenever a field changes so that concurrent readers of one
    // object see stable text.
    std::string m_what;
};

void errLibOpen();
int errLibClose();
XCErr* errGetLastXCErr();

// How a command's failure for lack of memory reads: "out of memory while running SORT".
std::string errNoMemoryText(const std::string& command);

}  // namespace xrayc
