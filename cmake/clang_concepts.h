/* Force-included by the fuzz preset. clang 16 implements the concepts that libstdc++ 12's
   <expected> asks for but announces an older __cpp_concepts; code built as C++17 (ggml)
   keeps the announced value, which its standard library headers depend on. */
#if defined(__clang__) && defined(__cplusplus) && __cplusplus > 202002L && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
