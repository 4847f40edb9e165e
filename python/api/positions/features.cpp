// Position feature functions: raw values for the positive side of the board
// as given (pass the flipped board for the other side), and the escape
// tables they read.
#include <pybind11/pybind11.h>

#include "engine/board/escapes.h"
#include "engine/board/features.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/positions/features_api.h"

namespace tamrel::py_api {

namespace {

// Registers `name` as a positional-only function of one board.
template <class R>
void def_feature(py::module_& m, const char* name, R (*fn)(const Board&)) {
  m.def(name, [fn](const std::vector<int>& b) { return fn(to_board(b)); });
}

}  // namespace

void bind_feature_functions(py::module_& m) {
  def_feature(m, "hitting_shots", &hitting_shots);
  def_feature(m, "double_hitting_shots", &double_hitting_shots);
  def_feature(m, "back_escapes", &back_escapes);
  def_feature(m, "max_point", &max_point);
  def_feature(m, "max_anchor_point", &max_anchor_point);
  def_feature(m, "prob_no_enter_from_bar", &prob_no_enter_from_bar);
  def_feature(m, "forward_anchor_points", &forward_anchor_points);
  def_feature(m, "break_contact", &break_contact);
  def_feature(m, "free_pip", &free_pip);
  def_feature(m, "compute_piploss", &compute_piploss);
  def_feature(m, "timing_feature", &timing);
  def_feature(m, "backbone_feature", &backbone);
  def_feature(m, "backg_feature", &backg);
  def_feature(m, "backg1_feature", &backg1);
  def_feature(m, "enter_loss", &enter_loss);
  def_feature(m, "containment_feature", &containment);
  def_feature(m, "acontainment_feature", &acontainment);
  def_feature(m, "mobility_feature", &mobility);
  def_feature(m, "moment2_feature", &moment2);
  def_feature(m, "back_rescue_escapes", &back_rescue_escapes);
  m.def(
      "init_escape_tables", []() { init_escape_tables(); },
      "Initialize the escape lookup tables (called automatically on first use)");
}

}  // namespace tamrel::py_api
