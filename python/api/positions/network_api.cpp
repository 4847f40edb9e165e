// NeuralNetwork class and the widening of a 196-input network file into a
// 244-input one.
#include "python/api/positions/network_api.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/io/explained_error.h"
#include "engine/io/replace_file.h"
#include "engine/parallel/file_waits.h"
#include "python/api/caller_conversions.h"
#include "python/api/common.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

namespace {

// Source columns 98..195 (the opponent's point units, bar and borne-off
// input) go to the columns of the same inputs in the 244-input encoding.
constexpr int SRC_INPUTS = 196;
constexpr int DST_INPUTS = 244;
constexpr int OWN_COLUMNS = 98;
constexpr int OPP_SRC_FIRST = 98;
constexpr int OPP_DST_FIRST = 122;
constexpr int OPP_COLUMNS = 98;

bool create_extended_from_tesauro(const std::string& src_weights, const std::string& dst_weights, int n_hidden,
                                  std::uint32_t seed) {
  check_path(src_weights, "src_weights");
  check_path(dst_weights, "dst_weights");
  const std::shared_ptr<NeuralNetwork> src = short_work_without_lock([&] {
    return NeuralNetwork::from_file_or_throw(n_hidden, SRC_INPUTS, src_weights,
                                             "Failed to load source weights: " + src_weights);
  });

  NeuralNetwork dst(n_hidden, DST_INPUTS, 0.01f, seed);
  const std::vector<float>& src_out = src->output_weights();
  float* dst_out = dst.mutable_output_weights();
  for (std::size_t i = 0; i < src_out.size(); ++i) dst_out[i] = src_out[i];

  const float* s = src->hidden_weights().data();
  float* d = dst.mutable_hidden_weights();
  for (int h = 0; h < n_hidden; ++h) {
    const float* srow = s + static_cast<std::size_t>(h) * (SRC_INPUTS + 1);
    float* drow = d + static_cast<std::size_t>(h) * (DST_INPUTS + 1);
    for (int c = 0; c < OWN_COLUMNS; ++c) drow[c] = srow[c];
    for (int c = 0; c < OPP_COLUMNS; ++c) drow[OPP_DST_FIRST + c] = srow[OPP_SRC_FIRST + c];
    drow[DST_INPUTS] = srow[SRC_INPUTS];
  }

  // The save's reason goes beside the fixed text, as the trainers' does.
  const std::string image = dst.weights_image();
  const SaveFailure failure =
      short_work_without_lock([&] { return save_file(dst_weights, image, work_file_waits); });
  if (failure) throw ExplainedError("Failed to save extended weights: " + dst_weights, failure.reason());
  return true;
}

}  // namespace

void bind_neural_network(py::module_& /*m*/, NeuralNetworkClass& cls) {
  cls.def(py::init<int, int, float, std::uint32_t>(), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
          py::arg("eps") = 0.1f, py::arg("seed") = 42u)
      .def("save_weights",
           [](const NeuralNetwork& net, const std::string& path) {
             check_path(path, "path");
             // Serialised with the lock held (another thread may load into
             // the network), written without it.
             const std::string image = net.weights_image();
             return short_work_without_lock([&] { return replace_file(path, image, work_file_waits); });
           })
      .def("load_weights",
           [](NeuralNetwork& net, const std::string& path) {
             check_path(path, "path");
             // The file is read without the lock (a read can block) and
             // parsed into the network with it held, as the network may be
             // in use by other Python threads.
             const FileBytes file = short_work_without_lock([&] {
               return NeuralNetwork::read_weights_file(path, net.n_hidden(), net.n_inputs(), Links::FOLLOWED);
             });
             return net.load_weights(file);
           })
      .def("n_hidden", &NeuralNetwork::n_hidden)
      .def("n_inputs", &NeuralNetwork::n_inputs)
      .def_static("compute_equity", [](const Probs& p) { return reported_equity(keep_raw_values(p)); });
}

void bind_tesauro_conversion(py::module_& m) {
  m.def("create_extended_from_tesauro", &create_extended_from_tesauro, py::arg("src_weights"),
        py::arg("dst_weights"), py::arg("n_hidden") = 120, py::arg("seed") = 42u,
        "Widen a 196-input network file into a 244-input network file with the same hidden units. "
        "Input, bar and borne-off columns of both sides and the hidden biases are copied into the "
        "columns of the same inputs; the output layer is copied; every other weight is drawn with "
        "scale 0.01 from seed. Returns True when the new file was written.");
}

}  // namespace tamrel::py_api
