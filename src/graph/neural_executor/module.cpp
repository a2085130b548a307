// The module's objects are added file by file; this one keeps the library non-empty meanwhile.
namespace halvex::neural_executor {}
