// Typed parameter values, commands built of named arguments, and the list validators of
// custom text arguments: the pieces of which the command pool and every typed command line
// are made.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// One tag for each concrete item class below. The item constructors take the tag as a separate
// argument, so the compiler does not check that it agrees with the class being built; a new item
// class needs a new tag here.
enum CmdItemType {
    cmdUnknown = 0,
    cmdInt = 1,
    cmdIntSet = 2,
    cmdReal = 3,
    cmdText = 4,
    cmdTextCustom = 5
};

// The longest "serial=value" line of the configuration file: a text value that would make its
// line longer is refused when set, since the file could not give it back whole.
constexpr int cmdSavedLineMax = 1023;

enum CmdArgType { cmdArgUnknown = 0, cmdArgParameter = 1, cmdArgQualifier = 2, cmdArgSwitch = 3 };

// Declared ahead because the validator type below names this class before its definition.
class CmdPoolTextCustom;

// A validator accepts (0) or rejects the text; it may rewrite the item's m_valid to a
// normal form, which then becomes the value.
typedef int (*PCMD_VALIDATOR)(const std::string& text, CmdPoolTextCustom* item, std::string* errstr,
                              void* userdata);
// A plain function pointer with no user data, so a lambda that captures cannot be passed; any
// state the callee needs has to live elsewhere.
typedef int (*PCMD_PUTLINEFUNC)(const std::string& line);

// Common face of the typed values. A CmdArgument holds its value through this class alone, so an
// argument can be read or set as string, int or real without knowing which concrete class is
// behind it.
class CmdPoolItem {
  public:
    CmdPoolItem(const std::string& name, const std::string& serial, CmdArgType argtype,
                CmdItemType type, int prec_menu = 0, int prec_serial = 0);
    // Must stay virtual: items are deleted through unique_ptr<CmdPoolItem>, which would otherwise
    // skip the derived destructor and its strings and vectors.
    virtual ~CmdPoolItem();

    // The parameter is the base class, so the compiler accepts a source of another concrete type;
    // clone() is the way to duplicate an item whose class is not known.
    virtual void copy(const CmdPoolItem& c) = 0;
    virtual std::unique_ptr<CmdPoolItem> clone() const = 0;
    // Not const because a check can change the item: the validator of a custom text argument may
    // rewrite m_valid.
    virtual int isInValid(std::string* errstr) = 0;
    virtual CmdItemType getType() const = 0;
    virtual void valueAsString(std::string* s, bool bMenu) const = 0;
    virtual void setValueFromString(const std::string& s) = 0;
    virtual void setValueFromInt(int ival) = 0;
    virtual void setValueFromReal(double dval) = 0;
    virtual int valueAsInt() const = 0;
    virtual double valueAsReal() const = 0;
    virtual void promptConsole(const std::string& prompt) = 0;

    // "/APPEND [IAPPEND]": the name without "*" and the serial, the head of value errors.
    std::string nameAndSerial() const;

    std::string m_name;
    std::string m_serial;
    // Both precisions default to 0 in the constructor above; of the concrete classes only
    // CmdPoolReal takes them from its caller.
    int m_prec_menu;
    int m_prec_serial;
    CmdArgType m_argtype;
    CmdItemType m_type;

  protected:
    // Protected so that outside code cannot copy through a base reference and slice off the
    // derived value, while the derived classes can still be copied whole.
    CmdPoolItem(const CmdPoolItem&) = default;
    CmdPoolItem& operator=(const CmdPoolItem&) = default;
};

class CmdPoolInt : public CmdPoolItem {
  public:
    CmdPoolInt(const std::string& name, const std::string& serial, CmdArgType argtype,
               CmdItemType type, int value, int lo, int hi);

    void copy(const CmdPoolItem& c) override;
    std::unique_ptr<CmdPoolItem> clone() const override;
    int isInValid(std::string* errstr) override;
    CmdItemType getType() const override;
    void valueAsString(std::string* s, bool bMenu) const override;
    void setValueFromString(const std::string& s) override;
    void setValueFromInt(int ival) override;
    void setValueFromReal(double dval) override;
    int valueAsInt() const override;
    double valueAsReal() const override;
    void promptConsole(const std::string& prompt) override;
    // Neither virtual nor part of the base class, so code that holds only a CmdPoolItem pointer
    // must know the concrete class before it can call this.
    void setToDefault();

    int m_value;
    int m_default;
    int m_valid;
    int m_lo;
    int m_hi;
};

// Limited by a list of values instead of a range. The list is a member vector, not a reference, so
// the definer's own vector need not outlive the item.
class CmdPoolIntSet : public CmdPoolItem {
  public:
    CmdPoolIntSet(const std::string& name, const std::string& serial, CmdArgType argtype,
                  CmdItemType type, int value, const std::vector<int>& set);

    void copy(const CmdPoolItem& c) override;
    std::unique_ptr<CmdPoolItem> clone() const override;
    int isInValid(std::string* errstr) override;
    CmdItemType getType() const override;
    void valueAsString(std::string* s, bool bMenu) const override;
    void setValueFromString(const std::string& s) override;
    void setValueFromInt(int ival) override;
    void setValueFromReal(double dval) override;
    int valueAsInt() const override;
    double valueAsReal() const override;
    void promptConsole(const std::string& prompt) override;
    void setToDefault();

    int m_value;
    int m_default;
    int m_valid;
    std::vector<int> m_set;
};

class CmdPoolReal : public CmdPoolItem {
  public:
    CmdPoolReal(const std::string& name, const std::string& serial, CmdArgType argtype,
                CmdItemType type, int prec_menu, int prec_serial, double value, double lo,
                double hi);

    void copy(const CmdPoolItem& c) override;
    std::unique_ptr<CmdPoolItem> clone() const override;
    int isInValid(std::string* errstr) override;
    CmdItemType getType() const override;
    void valueAsString(std::string* s, bool bMenu) const override;
    void setValueFromString(const std::string& s) override;
    void setValueFromInt(int ival) override;
    void setValueFromReal(double dval) override;
    int valueAsInt() const override;
    double valueAsReal() const override;
    void promptConsole(const std::string& prompt) override;
    void setToDefault();

    double m_value;
    double m_default;
    double m_valid;
    double m_lo;
    double m_hi;
};

class CmdPoolText : public CmdPoolItem {
  public:
    CmdPoolText(const std::string& name, const std::string& serial, CmdArgType argtype,
                CmdItemType type, const std::string& value, const std::vector<std::string>& set);

    void copy(const CmdPoolItem& c) override;
    std::unique_ptr<CmdPoolItem> clone() const override;
    int isInValid(std::string* errstr) override;
    CmdItemType getType() const override;
    void valueAsString(std::string* s, bool bMenu) const override;
    void setValueFromString(const std::string& s) override;
    void setValueFromInt(int ival) override;
    void setValueFromReal(double dval) override;
    int valueAsInt() const override;
    double valueAsReal() const override;
    void promptConsole(const std::string& prompt) override;
    void setToDefault();

    std::string m_value;
    std::string m_default;
    std::string m_valid;
    std::vector<std::string> m_set;
};

// Text whose rule is a function instead of a fixed set. Clones carry the same user data pointer,
// so that data must outlive the item and all its clones.
class CmdPoolTextCustom : public CmdPoolItem {
  public:
    CmdPoolTextCustom(const std::string& name, const std::string& serial, CmdArgType argtype,
                      CmdItemType type, const std::string& value, PCMD_VALIDATOR validator,
                      void* userdata);

    void copy(const CmdPoolItem& c) override;
    std::unique_ptr<CmdPoolItem> clone() const override;
    int isInValid(std::string* errstr) override;
    CmdItemType getType() const override;
    void valueAsString(std::string* s, bool bMenu) const override;
    void setValueFromString(const std::string& s) override;
    void setValueFromInt(int ival) override;
    void setValueFromReal(double dval) override;
    int valueAsInt() const override;
    double valueAsReal() const override;
    void promptConsole(const std::string& prompt) override;
    void setToDefault();
    // Takes both at once because they have to match: the void* carries no type, so a validator
    // given another validator's structure would misread its memory.
    void setValidator(PCMD_VALIDATOR validator, void* userdata);

    std::string m_value;
    std::string m_default;
    std::string m_valid;
    PCMD_VALIDATOR m_VALIDATOR;
    void* m_userdata;  // the definer's; shared with clones, never freed here
};

// Owns its value through m_item, so plain copying is disabled and duplication goes through copy().
class CmdArgument {
  public:
    CmdArgument();
    CmdArgument(const std::string& name, CmdArgType argtype, const CmdPoolItem* item,
                const std::string& prompt, bool required, char menuletter, int menuseq, int menuid);
    ~CmdArgument();
    CmdArgument(const CmdArgument&) = delete;
    CmdArgument& operator=(const CmdArgument&) = delete;

    void clear();
    void copy(const CmdArgument& c);
    void setLegacy() { m_legacy = true; }

    std::string m_name;
    CmdArgType m_argtype;
    std::string m_prompt;
    std::unique_ptr<CmdPoolItem> m_item;
    int m_menuseq;
    int m_menuid;
    bool m_required;
    bool m_legacy;
    bool m_present;
    char m_menuletter;
};

// Keys compare in upper case, a key that begins another first: "$" sorts before "/", so
// positional parameters come before qualifiers.
struct CmdLessThan {
    // Since case is ignored, "/bias" and "/BIAS" are one key: a lookup finds either spelling, and
    // inserting the second adds nothing. "/BIAS" sorts before "/BIAS2", and "$" (36) before "/"
    // (47).
    bool operator()(const std::string& a, const std::string& b) const;
};

// The mapped pointers do not own: erasing an entry or destroying the map frees no argument.
typedef std::map<std::string, CmdArgument*, CmdLessThan> CmdArgMap;

// Copying is deleted because a second command needs arguments of its own, with both maps pointing
// at those and not at the source's.
class CmdCommand {
  public:
    CmdCommand();
    CmdCommand(const std::string& name, const std::string& serial, bool bPreamble);
    ~CmdCommand();
    CmdCommand(const CmdCommand&) = delete;
    CmdCommand& operator=(const CmdCommand&) = delete;

    void clear();
    // Used to try a change out: notYetAvailable copies the pool entry to a scratch command and
    // merges there first, so that a refusal leaves the entry untouched.
    void copy(const CmdCommand& c);

    // The returned pointer stays owned by the command and must not be deleted. It survives later
    // additions, since a growing m_owned moves the unique_ptrs and not the arguments.
    CmdArgument* addArgText(CmdArgType argtype, const std::string& itemname,
                            const std::string& itemserial, const std::string& prompt,
                            const std::string& val, const std::vector<std::string>& vset,
                            bool req = false, char letter = ' ', int mseq = 0, int menuid = 0);
    CmdArgument* addArgTextCustom(CmdArgType argtype, const std::string& itemname,
                                  const std::string& itemserial, const std::string& prompt,
                                  const std::string& val, PCMD_VALIDATOR V, void* userdata,
                                  bool req = false, char letter = ' ', int mseq = 0,
                                  int menuid = 0);
    // Value, low and high bound are all int, so arguments given in the wrong order still compile.
    CmdArgument* addArgInt(CmdArgType argtype, const std::string& itemname,
                           const std::string& itemserial, const std::string& prompt, int val,
                           int lo, int hi, bool req = false, char letter = ' ', int mseq = 0,
                           int menuid = 0);
    CmdArgument* addArgIntSet(CmdArgType argtype, const std::string& itemname,
                              const std::string& itemserial, const std::string& prompt, int val,
                              const std::vector<int>& set, bool req = false, char letter = ' ',
                              int mseq = 0, int menuid = 0);
    // Here the two precisions come before the value, unlike in the integer variants; int converts
    // silently to double, so a mixed-up order is not reported.
    CmdArgument* addArgReal(CmdArgType argtype, const std::string& itemname,
                            const std::string& itemserial, const std::string& prompt, int pmenu,
                            int pserial, double val, double lo, double hi, bool req = false,
                            char letter = ' ', int mseq = 0, int menuid = 0);

    // Const covers only the map, not the arguments it points to: the result can be used to change
    // a value even in a const command.
    CmdArgument* findArg(const std::string& argname, bool bAbbr) const;
    CmdArgument* match(const CmdCommand& c, const std::string& sFullName) const;
    CmdArgument* findMenuLetter(char cLetter, int iMenu, int iItem, int* nItems) const;

    std::string getArgAsString(const std::string& argname, bool bAbbr) const;
    // Names are matched at run time. zentaUpdateDetectorParameters asks for "/DETECTOR",
    // "/FULLSCALE" and "/BIAS" with bAbbr false, so renaming such an argument means changing those
    // strings too.
    int getArgAsInt(const std::string& argname, bool bAbbr) const;
    double getArgAsReal(const std::string& argname, bool bAbbr) const;
    void setArgFromString(const std::string& argname, const std::string& sValue, bool bAbbr);
    void setArgFromInt(const std::string& argname, int ival, bool bAbbr);
    void setArgFromReal(const std::string& argname, double dval, bool bAbbr);

    void clearAllPresentFlags();
    // Returns false when it refuses, with the reason in *sErr. notYetAvailable passes null for
    // sErr on its second merge, after the same merge has succeeded on a scratch copy.
    bool merge(const CmdCommand& c, std::string* sErr);
    void print(PCMD_PUTLINEFUNC PUTLINE) const;

    std::string m_name;
    // The full name by which dispatch finds the handler, and which error messages quote. A pool
    // entry whose name equals no handler name runs nothing, and dispatch returns 0 for it.
    std::string m_noabr;
    std::string m_serial;
    CmdArgMap m_arg;  // the arguments by name; m_owned holds them
    CmdArgMap m_ser;  // the same arguments by serial
    bool m_bPreamble;

  private:
    // Declared after the maps, so it is destroyed before them. That does no harm: the maps own
    // their string keys and never follow the argument pointers while being destroyed.
    std::vector<std::unique_ptr<CmdArgument>> m_owned;  // every argument stored or copied

    // Needs no name, serial or argument type, because the item already carries all three.
    CmdArgument* store(CmdPoolItem* item, const std::string& prompt, bool req, char letter,
                       int mseq, int menuid);
};

// An ordered list of commands that own their arguments: the program's command pool, or a
// smaller one a caller builds; the reader looks verbs up in it.
typedef std::vector<std::unique_ptr<CmdCommand>> CmdPool;

// List validators: the user data is the definer's; outputs describe the list tested last.
struct CmdListOfIntUserData {
    // Results are left in the structure, and clones share it, so testing a clone's list overwrites
    // what the original's test left. Read the outputs before another list is tested.
    std::vector<int> m_vals;
    int m_nfound = 0;
    int m_lo = 0;
    int m_hi = 0;
    int m_minvals = 0;
};

// Not interchangeable with the integer structure: m_names follows m_vals, so the fields after it
// lie at other offsets.
struct CmdListOfEnumUserData {
    std::vector<int> m_vals;
    std::vector<std::string> m_names;
    int m_nfound = 0;
    int m_ibase = 0;
    int m_lo = 0;
    int m_hi = 0;
    int m_minvals = 0;
};

// Has the PCMD_VALIDATOR signature, to be given to addArgTextCustom or setValidator along with a
// CmdListOfIntUserData as userdata.
int cmdListOfIntValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                          void* userdata);
// The counterpart for named values; its userdata must point to a CmdListOfEnumUserData.
int cmdListOfEnumValidator(const std::string& list, CmdPoolTextCustom* item, std::string* errstr,
                           void* userdata);
