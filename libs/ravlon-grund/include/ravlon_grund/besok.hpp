#pragma once
// One visitor from several lambdas, for dispatching on a variant by type:
//   std::visit(ravlon_grund::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace ravlon_grund {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace ravlon_grund
