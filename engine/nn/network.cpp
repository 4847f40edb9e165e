#include "engine/nn/network.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "engine/io/explained_error.h"
#include "engine/io/memory.h"
#include "engine/io/paths.h"
#include "engine/io/replace_file.h"
#include "engine/nn/nn_kernels.h"
#include "engine/nn/sigmoid.h"
#include "engine/parallel/file_waits.h"
#include "engine/parallel/work_stop.h"

namespace tamrel {

namespace {

constexpr int STACK_HIDDEN = 512;
constexpr int STACK_INPUTS = 512;

// A batch block shares its weight rows while its rows list at most this
// many times the inputs they would list row by row (in eighths): a row's
// zero inputs then cost multiply-adds of their own.
constexpr int kShareLimitEighths = 12;

// Padded hidden sums of kRows rows: on the stack for networks of up to 512
// hidden units, otherwise in a buffer kept per thread (passes never nest).
template <int kRows>
class HiddenSums {
 public:
  explicit HiddenSums(int padded_hidden) {
    if (padded_hidden <= STACK_HIDDEN) {
      data_ = stack_;
      return;
    }
    thread_local std::vector<float, nn_kernels::AlignedAllocator<float>> heap;
    const std::size_t n = static_cast<std::size_t>(kRows) * static_cast<std::size_t>(padded_hidden);
    if (heap.size() < n) heap.resize(n);
    data_ = heap.data();
  }
  float* data() { return data_; }

 private:
  alignas(64) float stack_[kRows * STACK_HIDDEN];
  float* data_;
};

// The indexes of the inputs a pass reads: on the stack for networks of up
// to 512 inputs, otherwise in a buffer kept per thread.
class InputList {
 public:
  explicit InputList(int n_inputs) {
    const std::size_t n = static_cast<std::size_t>(nn_kernels::padded(n_inputs));
    if (n <= STACK_INPUTS) {
      idx_ = stack_;
      return;
    }
    thread_local std::vector<int> heap;
    if (heap.size() < n) heap.resize(n);
    idx_ = heap.data();
  }
  int* idx() { return idx_; }

 private:
  alignas(64) int stack_[STACK_INPUTS];
  int* idx_;
};

// The order lane_sums takes its inputs in: the listed inputs (idx, in index
// order; null for all N) of the complete blocks of eight grouped by index
// mod 8, each group in index order and ending at end[group], then the rest
// in index order. Returns how many.
int group_by_lane(const int* idx, int n, int N, int* grouped, int (&end)[8]) {
  const int whole = N / 8 * 8;
  int at = 0;
  if (idx == nullptr) {
    for (int l = 0; l < 8; ++l) {
      for (int j = l; j < whole; j += 8) grouped[at++] = j;
      end[l] = at;
    }
    for (int j = whole; j < N; ++j) grouped[at++] = j;
    return at;
  }
  int count[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int m = 0;
  for (; m < n && idx[m] < whole; ++m) ++count[idx[m] & 7];
  int next[8];
  for (int l = 0; l < 8; ++l) {
    next[l] = at;
    at += count[l];
    end[l] = at;
  }
  for (int i = 0; i < m; ++i) grouped[next[idx[i] & 7]++] = idx[i];
  for (int i = m; i < n; ++i) grouped[at++] = idx[i];
  return at;
}

// A weights file starts with three int32: hidden units, inputs, outputs.
constexpr std::size_t kWeightsHeaderBytes = 3 * sizeof(std::int32_t);

std::string sizes_in_words(std::int64_t n_hidden, std::int64_t n_inputs) {
  return std::to_string(n_hidden) + " hidden units and " + std::to_string(n_inputs) + " inputs";
}

int checked_size(int n, const char* name) {
  if (n <= 0) throw std::invalid_argument(std::string(name) + " must be positive, got " + std::to_string(n));
  return n;
}

// A non-finite scale would make every weight NaN or infinite.
void check_eps(float eps) {
  if (!std::isfinite(eps)) throw std::invalid_argument("eps must be a finite number, got " + std::to_string(eps));
}

bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Every index into the weight arrays is formed in int; refuse shapes whose
// arrays would not fit.
void check_shape(int n_hidden, int n_inputs) {
  const long long hidden = static_cast<long long>(n_hidden) * (static_cast<long long>(n_inputs) + 1);
  const long long output = 5LL * (static_cast<long long>(n_hidden) + 1);
  if (hidden > std::numeric_limits<int>::max())
    throw std::length_error("network too large: n_hidden * (n_inputs + 1) must be below 2**31");
  if (output > std::numeric_limits<int>::max())
    throw std::length_error("network too large: 5 * (n_hidden + 1) must be below 2**31");
}

// What a network of a checked shape holds: its input weights in both
// layouts, its output weights and its training scratch. Below 2^40 bytes.
std::size_t network_bytes(int n_hidden, int n_inputs) {
  const std::size_t H = static_cast<std::size_t>(n_hidden);
  const std::size_t N = static_cast<std::size_t>(n_inputs);
  const std::size_t S = static_cast<std::size_t>(nn_kernels::padded(n_hidden));
  const std::size_t floats = H * (N + 1) + N * S + S + NeuralNetwork::N_OUTPUTS * (H + 1) + N + (H + 1) + H;
  return floats * sizeof(float) + static_cast<std::size_t>(nn_kernels::padded(n_inputs)) * sizeof(int);
}

// Every check of a shape, before anything is allocated or read for it: both
// sizes positive, indexes that fit an int, and weights this machine can
// hold (whatever the allocator would promise, a larger network would only
// be paged out).
void check_network(int n_hidden, int n_inputs) {
  checked_size(n_hidden, "n_hidden");
  checked_size(n_inputs, "n_inputs");
  check_shape(n_hidden, n_inputs);
  const std::size_t bytes = network_bytes(n_hidden, n_inputs);
  if (!fits_in_memory(bytes))
    throw std::length_error("network too large: a network of " + sizes_in_words(n_hidden, n_inputs) + " takes " +
                            std::to_string(bytes) + " bytes, more than the machine's memory (" +
                            std::to_string(physical_memory()) + " bytes)");
}

int checked_network(int n_hidden, int n_inputs) {
  check_network(n_hidden, n_inputs);
  return n_hidden;
}

// Whether a weights file's header gives a network of this shape (the file
// need not be whole).
bool header_gives(const std::string& bytes, int n_hidden, int n_inputs) {
  if (bytes.size() < kWeightsHeaderBytes) return false;
  std::int32_t header[3];
  std::memcpy(header, bytes.data(), sizeof header);
  return header[0] == n_hidden && header[1] == n_inputs && header[2] == NeuralNetwork::N_OUTPUTS;
}

// Why a file's bytes cannot give a network of this shape, by their size and
// header alone; empty when they can, the weights themselves not yet looked
// at.
std::string weights_file_fault(const FileBytes& file, int n_hidden, int n_inputs) {
  if (!file.read()) return file.fault;
  if (file.bytes.empty()) return "the file is empty";
  const std::string shape = sizes_in_words(n_hidden, n_inputs);
  const std::size_t needed = NeuralNetwork::weights_file_size(n_hidden, n_inputs);
  const std::string cut_short = "the file is cut short: " + std::to_string(file.bytes.size()) +
                                " bytes, where a network of " + shape + " needs " + std::to_string(needed) + " bytes";
  if (file.bytes.size() < kWeightsHeaderBytes) return cut_short;
  std::int32_t header[3];
  std::memcpy(header, file.bytes.data(), sizeof header);
  if (header[0] <= 0 || header[1] <= 0 || header[2] != NeuralNetwork::N_OUTPUTS)
    return "not a weights file: it does not start with the sizes of a network of 5 outputs";
  if (header[0] != n_hidden || header[1] != n_inputs)
    return "the file is made for other sizes: " + sizes_in_words(header[0], header[1]) + ", where " + shape +
           " were given";
  if (file.bytes.size() < needed) return cut_short;
  return {};
}

}  // namespace

NeuralNetwork::NeuralNetwork(int n_hidden, int n_inputs, ZeroWeights)
    : n_hidden_(checked_network(n_hidden, n_inputs)), n_inputs_(n_inputs) {
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  // The transposed copy takes its room with the network's, so that memory
  // that cannot hold both fails here, in words, and never at a first pass.
  // Its padding is zero from now on and never written again.
  const std::size_t S = static_cast<std::size_t>(transposed_stride());
  try {
    hidden_weights_.assign(H * (N + 1), 0.0f);
    transposed_weights_.assign(N * S, 0.0f);
    hidden_biases_.assign(S, 0.0f);
    output_weights_.assign(N_OUTPUTS * (H + 1), 0.0f);
    train_inputs_.assign(N, 0.0f);
    train_hidden_.assign(H + 1, 0.0f);
    train_hidden_grads_.assign(H, 0.0f);
    train_listed_.assign(static_cast<std::size_t>(nn_kernels::padded(n_inputs_)), 0);
  } catch (const std::bad_alloc&) {
    throw NotAllocated("cannot allocate a network of " + sizes_in_words(n_hidden_, n_inputs_) + " (" +
                       std::to_string(network_bytes(n_hidden_, n_inputs_)) + " bytes)");
  }
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::from_file(int n_hidden, int n_inputs, const std::string& path,
                                                        std::string* why) {
  return from_bytes(n_hidden, n_inputs, read_weights_file(path, n_hidden, n_inputs, Links::FOLLOWED), why);
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::from_bytes(int n_hidden, int n_inputs, const FileBytes& file,
                                                         std::string* why) {
  check_network(n_hidden, n_inputs);
  const auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  // Nothing is allocated for a file that cannot give this network.
  std::string fault = weights_file_fault(file, n_hidden, n_inputs);
  if (!fault.empty()) return refuse(std::move(fault));
  std::shared_ptr<NeuralNetwork> nn;
  try {
    nn.reset(new NeuralNetwork(n_hidden, n_inputs, ZeroWeights{}));
  } catch (const std::bad_alloc&) {
    return refuse(NOT_ENOUGH_MEMORY_TO_LOAD);
  }
  if (!nn->load_weights(file, why)) return nullptr;
  return nn;
}

NeuralNetwork::NeuralNetwork(int n_hidden, int n_inputs, float eps, std::uint32_t seed)
    : NeuralNetwork(n_hidden, n_inputs, ZeroWeights{}) {
  check_eps(eps);

  // One generator and one distribution for both layers: the value the polar
  // method keeps from the last hidden weight is the first output weight.
  // The distribution has standard deviation 1 and each draw is scaled as
  // the library would scale it (draw * eps + 0), which gives the same bits
  // as a distribution of standard deviation eps and also allows eps = 0.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& w : hidden_weights_) w = normal(gen) * eps + 0.0f;
  for (float& w : output_weights_) w = normal(gen) * eps + 0.0f;
  // A finite scale near the float limit can still overflow a draw.
  if (!all_finite(hidden_weights_) || !all_finite(output_weights_))
    throw std::invalid_argument("eps is too large: the weights drawn with it are not all finite");
}

float* NeuralNetwork::mutable_hidden_weights() {
  ensure_row_major();
  transposed_current_.store(false, std::memory_order_release);
  transposed_valid_.store(false, std::memory_order_release);
  return hidden_weights_.data();
}

const std::vector<float>& NeuralNetwork::hidden_weights() const {
  ensure_row_major();
  return hidden_weights_;
}

float* NeuralNetwork::mutable_output_weights() { return output_weights_.data(); }

void NeuralNetwork::build_transposed_weights() const {
  // Training moves the transposed copy and leaves the row-major one behind.
  if (!row_major_current_.load(std::memory_order_acquire)) return;
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  const std::size_t S = static_cast<std::size_t>(transposed_stride());
  const float* W = hidden_weights_.data();
  float* T = transposed_weights_.data();
  // Tiles of 16 hidden units by 16 inputs: each tile writes 16 whole rows
  // of 64 bytes. The weights' bits tell on the way whether any is infinite
  // or NaN (exponent bits all set) or -0.
  std::uint32_t non_finite = 0;
  std::uint32_t negative_zero = 0;
  for (std::size_t h0 = 0; h0 < H; h0 += 16) {
    const std::size_t hn = H - h0 < 16 ? H - h0 : 16;
    for (std::size_t j0 = 0; j0 < N; j0 += 16) {
      const std::size_t jn = N - j0 < 16 ? N - j0 : 16;
      for (std::size_t j = j0; j < j0 + jn; ++j)
        for (std::size_t r = 0; r < hn; ++r) {
          const float w = W[(h0 + r) * (N + 1) + j];
          std::uint32_t bits;
          std::memcpy(&bits, &w, sizeof bits);
          non_finite |= (bits & 0x7f800000u) == 0x7f800000u;
          negative_zero |= bits == 0x80000000u;
          T[j * S + h0 + r] = w;
        }
    }
    for (std::size_t r = 0; r < hn; ++r) hidden_biases_[h0 + r] = W[(h0 + r) * (N + 1) + N];
  }
  weights_finite_ = non_finite == 0;
  no_negative_zero_ = negative_zero == 0;
}

void NeuralNetwork::build_row_major_weights() const {
  const std::size_t H = static_cast<std::size_t>(n_hidden_);
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  const std::size_t S = static_cast<std::size_t>(transposed_stride());
  const float* T = transposed_weights_.data();
  float* W = hidden_weights_.data();
  // The same tiles as the other way round, each writing 16 row pieces.
  for (std::size_t h0 = 0; h0 < H; h0 += 16) {
    const std::size_t hn = H - h0 < 16 ? H - h0 : 16;
    for (std::size_t j0 = 0; j0 < N; j0 += 16) {
      const std::size_t jn = N - j0 < 16 ? N - j0 : 16;
      for (std::size_t r = 0; r < hn; ++r)
        for (std::size_t j = j0; j < j0 + jn; ++j) W[(h0 + r) * (N + 1) + j] = T[j * S + h0 + r];
    }
    for (std::size_t r = 0; r < hn; ++r) W[(h0 + r) * (N + 1) + N] = hidden_biases_[h0 + r];
  }
}

void NeuralNetwork::ensure_transposed() const {
  if (transposed_valid_.load(std::memory_order_acquire)) return;
  const auto lock = transpose_mutex_.lock();
  if (transposed_valid_.load(std::memory_order_relaxed)) return;
  if (!transposed_current_.load(std::memory_order_relaxed)) {
    build_transposed_weights();
    transposed_current_.store(true, std::memory_order_relaxed);
  }
  transposed_valid_.store(true, std::memory_order_release);
}

void NeuralNetwork::ensure_row_major() const {
  if (row_major_current_.load(std::memory_order_acquire)) return;
  const auto lock = transpose_mutex_.lock();
  if (row_major_current_.load(std::memory_order_relaxed)) return;
  build_row_major_weights();
  row_major_current_.store(true, std::memory_order_release);
}

std::string NeuralNetwork::weights_image() const {
  ensure_row_major();
  const std::int32_t header[3] = {n_hidden_, n_inputs_, N_OUTPUTS};
  const auto bytes_of = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
  std::string image;
  image.reserve(sizeof header + bytes_of(hidden_weights_) + bytes_of(output_weights_));
  image.append(reinterpret_cast<const char*>(header), sizeof header);
  image.append(reinterpret_cast<const char*>(hidden_weights_.data()), bytes_of(hidden_weights_));
  image.append(reinterpret_cast<const char*>(output_weights_.data()), bytes_of(output_weights_));
  return image;
}

bool NeuralNetwork::save_weights(const std::string& path) const {
  require_plain_path(path);
  try {
    return replace_file(path, weights_image(), work_file_waits);
  } catch (const WorkInterrupted&) {
    throw;  // a signal handler raised: its exception is the caller's
  } catch (const std::exception&) {
    return false;
  }
}

std::size_t NeuralNetwork::weights_file_size(int n_hidden, int n_inputs) {
  const std::size_t H = static_cast<std::size_t>(n_hidden);
  const std::size_t N = static_cast<std::size_t>(n_inputs);
  return kWeightsHeaderBytes + (H * (N + 1) + N_OUTPUTS * (H + 1)) * sizeof(float);
}

namespace {

// The failure of a load that must succeed: a MemoryError in Python when the
// machine had no room for the file, the caller's message otherwise.
[[noreturn]] void throw_load_failure(const std::string& message, std::string why) {
  if (for_want_of_memory(why)) throw ExplainedMemoryError(message, std::move(why));
  throw ExplainedError(message, std::move(why));
}

}  // namespace

std::shared_ptr<NeuralNetwork> NeuralNetwork::from_file_or_throw(int n_hidden, int n_inputs, const std::string& path,
                                                                 const std::string& message) {
  return from_bytes_or_throw(n_hidden, n_inputs, read_weights_file(path, n_hidden, n_inputs, Links::FOLLOWED), message);
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::from_bytes_or_throw(int n_hidden, int n_inputs, const FileBytes& file,
                                                                  const std::string& message) {
  std::string why;
  std::shared_ptr<NeuralNetwork> nn = from_bytes(n_hidden, n_inputs, file, &why);
  if (!nn) throw_load_failure(message, std::move(why));
  return nn;
}

void NeuralNetwork::load_weights_or_throw(const std::string& path, const std::string& message) {
  load_weights_or_throw(read_weights_file(path, n_hidden_, n_inputs_, Links::JUDGED), message);
}

void NeuralNetwork::load_weights_or_throw(const FileBytes& file, const std::string& message) {
  std::string why;
  if (!load_weights(file, &why)) throw_load_failure(message, std::move(why));
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::starting(int n_hidden, int n_inputs, float eps, std::uint32_t seed,
                                                       const std::string& resume_path, const FileBytes* resume_bytes,
                                                       const std::string& message) {
  if (resume_path.empty()) return std::make_shared<NeuralNetwork>(n_hidden, n_inputs, eps, seed);
  if (resume_bytes != nullptr) return from_bytes_or_throw(n_hidden, n_inputs, *resume_bytes, message);
  return from_bytes_or_throw(n_hidden, n_inputs, read_weights_file(resume_path, n_hidden, n_inputs, Links::JUDGED),
                             message);
}

FileBytes NeuralNetwork::read_weights_file(const std::string& path, int n_hidden, int n_inputs, Links links) {
  check_network(n_hidden, n_inputs);
  const std::size_t needed = weights_file_size(n_hidden, n_inputs);
  return read_file(
      path, kWeightsHeaderBytes,
      [&](const std::string& header) { return header_gives(header, n_hidden, n_inputs) ? needed : header.size(); },
      work_file_waits, links);
}

bool NeuralNetwork::load_weights(const std::string& path, std::string* why) {
  return load_weights(read_weights_file(path, n_hidden_, n_inputs_, Links::FOLLOWED), why);
}

bool NeuralNetwork::load_weights(const FileBytes& file, std::string* why) {
  const auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  std::string fault = weights_file_fault(file, n_hidden_, n_inputs_);
  if (!fault.empty()) return refuse(std::move(fault));
  try {
    // Copied into temporaries so that a bad file leaves the network intact.
    const char* at = file.bytes.data() + kWeightsHeaderBytes;
    std::vector<float> hidden(hidden_weights_.size());
    std::vector<float> output(output_weights_.size());
    std::memcpy(hidden.data(), at, hidden.size() * sizeof(float));
    std::memcpy(output.data(), at + hidden.size() * sizeof(float), output.size() * sizeof(float));
    // A NaN or infinite weight would turn every evaluation into NaN.
    if (!all_finite(hidden) || !all_finite(output))
      return refuse("not a weights file: it holds a weight that is not a finite number");
    hidden_weights_.swap(hidden);
    output_weights_.swap(output);
  } catch (const std::bad_alloc&) {
    return refuse(NOT_ENOUGH_MEMORY_TO_LOAD);
  }
  row_major_current_.store(true, std::memory_order_release);
  build_transposed_weights();
  transposed_current_.store(true, std::memory_order_relaxed);
  transposed_valid_.store(true, std::memory_order_release);
  return true;
}

void NeuralNetwork::row_sums(const nn_kernels::Kernels& k, const float* inputs, int* idx, float* hidden) const {
  const int n = k.gather(inputs, nullptr, n_inputs_, idx);
  k.sparse_sums(hidden_biases_.data(), hidden, n_hidden_, transposed_stride(), transposed_weights_.data(), idx, n,
                inputs, nullptr);
}

Probs NeuralNetwork::finish(const nn_kernels::Kernels& k, const float* sums) const {
  Probs out;
  k.finish(sums, output_weights_.data(), n_hidden_, out.data());
  return out;
}

Probs NeuralNetwork::forward(const float* inputs) const {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  HiddenSums<1> hidden(transposed_stride());
  InputList list(n_inputs_);
  row_sums(k, inputs, list.idx(), hidden.data());
  return finish(k, hidden.data());
}

void NeuralNetwork::forward_batch(const float* inputs, Probs* outputs, int count) const {
  ensure_transposed();
  if (count <= 0) return;
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int S = transposed_stride();
  const std::size_t N = static_cast<std::size_t>(n_inputs_);
  HiddenSums<nn_kernels::MAX_ROW_BLOCK> sums(S);
  float* hidden = sums.data();
  // Blocks of up to rows_per_block rows over the inputs any of them lists,
  // each weight row read once for all of them, where that costs few
  // multiply-adds more than row by row (rows of one roll share most
  // inputs). Zero inputs then take part, so only finite weights allow it.
  const int most = weights_finite_ ? k.rows_per_block : 1;
  // As few blocks as the rows need, of sizes as even as can be (17 rows:
  // 4, 4, 3, 3, 3), so that no row is left to score alone.
  const int blocks = (count + most - 1) / most;
  InputList list(n_inputs_);
  for (int b = 0, block = 0; b < count; ++block) {
    const int rows = (count - b + blocks - block - 1) / (blocks - block);
    const float* x = inputs + static_cast<std::size_t>(b) * N;
    int n = 0;
    int listed = 0;
    if (rows > 1) n = k.gather_rows(x, n_inputs_, rows, list.idx(), &listed);
    if (rows > 1 && 8 * n * rows <= kShareLimitEighths * listed) {
      k.sparse_sums_rows(hidden_biases_.data(), hidden, H, S, transposed_weights_.data(), list.idx(), n, x,
                         n_inputs_, rows);
      static_assert(sizeof(Probs) == N_OUTPUTS * sizeof(float), "Probs holds five packed floats");
      k.finish_rows(hidden, S, output_weights_.data(), H, rows, outputs[b].data());
    } else {
      for (int r = 0; r < rows; ++r) {
        row_sums(k, x + static_cast<std::size_t>(r) * N, list.idx(), hidden);
        outputs[b + r] = finish(k, hidden);
      }
    }
    b += rows;
  }
}

Probs NeuralNetwork::forward_save_base(const float* inputs, float* base_sums, float* base_inputs) const {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  HiddenSums<1> hidden(transposed_stride());
  InputList list(n_inputs_);
  // The passes read the caller's inputs, not the copy just written: reading
  // freshly stored floats in wider loads waits for the stores.
  row_sums(k, inputs, list.idx(), hidden.data());
  std::memmove(base_inputs, inputs, sizeof(float) * static_cast<std::size_t>(n_inputs_));
  std::memcpy(base_sums, hidden.data(), sizeof(float) * static_cast<std::size_t>(n_hidden_));
  return finish(k, hidden.data());
}

Probs NeuralNetwork::forward_from_base(const float* inputs, const float* base_sums, const float* base_inputs) const {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int S = transposed_stride();
  HiddenSums<1> hidden(S);
  InputList list(n_inputs_);
  // The sums start from the base sums. Equal inputs are skipped (also equal
  // infinities, whose difference would be NaN); every other input adds its
  // difference times its row.
  const int n = k.gather(inputs, base_inputs, n_inputs_, list.idx());
  k.sparse_sums(base_sums, hidden.data(), H, S, transposed_weights_.data(), list.idx(), n, inputs, base_inputs);
  return finish(k, hidden.data());
}

Probs NeuralNetwork::forward_with_gradients(const float* inputs) {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int N = n_inputs_;
  float* a = train_hidden_.data();
  // A zero input adds zero to a finite weight's partial sum, which changes
  // at most the sign of a zero sum (no logistic tells those apart); with a
  // weight infinite or NaN every input takes part, as in a dense pass. The
  // sums read the caller's inputs rather than the copy kept for the
  // update: wide loads of freshly stored floats wait for the stores.
  const int S = transposed_stride();
  train_listed_count_ = k.gather(inputs, nullptr, N, train_listed_.data());
  InputList grouped(N);
  int end[8];
  const int n = weights_finite_ ? group_by_lane(train_listed_.data(), train_listed_count_, N, grouped.idx(), end)
                                : group_by_lane(nullptr, N, N, grouped.idx(), end);
  HiddenSums<1> sums(S);
  k.lane_sums(sums.data(), H, S, transposed_weights_.data(), grouped.idx(), end, n, inputs);
  std::memmove(train_inputs_.data(), inputs, sizeof(float) * static_cast<std::size_t>(N));
  for (int h = 0; h < H; ++h) a[h] = hidden_biases_[h] + sums.data()[h];
  k.table_logistic(a, H);
  for (int h = 0; h < H; ++h) train_hidden_grads_[h] = (1.0f - a[h]) * a[h];
  a[H] = 1.0f;
  float out[N_OUTPUTS];
  k.dot_rows(a, output_weights_.data(), H + 1, N_OUTPUTS, H, out);
  Probs y;
  for (int o = 0; o < N_OUTPUTS; ++o) {
    y[o] = sigmoid_lookup(output_weights_[static_cast<std::size_t>(o) * (H + 1) + H] + out[o]);
    train_outputs_[o] = y[o];
    train_output_grads_[o] = (1.0f - y[o]) * y[o];
  }
  return y;
}

void NeuralNetwork::td_update(const Probs& target, float alpha) {
  ensure_transposed();
  const nn_kernels::Kernels& k = nn_kernels::active();
  const int H = n_hidden_;
  const int N = n_inputs_;
  const int S = transposed_stride();
  float d[N_OUTPUTS];
  for (int o = 0; o < N_OUTPUTS; ++o) d[o] = (target[o] - train_outputs_[o]) * train_output_grads_[o];

  // Back-propagated errors from the output weights as they are before this
  // update writes them.
  HiddenSums<2> scratch(S);
  float* e = scratch.data();
  float* step = scratch.data() + S;
  float* V = output_weights_.data();
  k.back_errors(d, V, H + 1, H, e);

  for (int o = 0; o < N_OUTPUTS; ++o) {
    const float s = alpha * d[o];
    if (s == 0.0f) continue;  // adding zero would change nothing
    k.add_row(V + static_cast<std::size_t>(o) * (H + 1), train_hidden_.data(), s, H + 1);
  }

  // Each hidden unit's step; saturated units (derivative exactly 0) and
  // undefined steps (NaN) keep their weights. Branch-free: whether a unit
  // steps follows its activation, which no branch predicts.
  int stepped = 0;
  int infinite = 0;
  for (int h = 0; h < H; ++h) {
    const float s = (e[h] * train_hidden_grads_[h]) * alpha;
    step[h] = s;
    stepped |= s < 0.0f || s > 0.0f;
    infinite |= std::fabs(s) == std::numeric_limits<float>::infinity();
  }
  const bool finite_steps = infinite == 0;
  if (stepped != 0) {
    for (int h = H; h < S; ++h) step[h] = 0.0f;
    // A zero input moves a weight by its step times zero: nothing for a
    // finite step and a weight other than -0. Then only the non-zero
    // inputs' rows need the step; otherwise every row takes it.
    float* T = transposed_weights_.data();
    const float* x = train_inputs_.data();
    int found;
    if (finite_steps && weights_finite_ && no_negative_zero_) {
      found = k.step_rows(T, S, step, train_listed_.data(), train_listed_count_, x);
    } else {
      InputList all(N);
      for (int j = 0; j < N; ++j) all.idx()[j] = j;
      found = k.step_rows(T, S, step, all.idx(), N, x);
    }
    float* b = hidden_biases_.data();
    for (int h = 0; h < H; ++h) {
      const float moved = b[h] + step[h];
      b[h] = step[h] < 0.0f || step[h] > 0.0f ? moved : b[h];
    }
    // The rows not stepped held finite weights other than -0 (or were all
    // stepped), so what the stepped rows hold decides both flags.
    weights_finite_ = (found & nn_kernels::STEP_NON_FINITE) == 0;
    no_negative_zero_ = (found & nn_kernels::STEP_NEGATIVE_ZERO) == 0;
    row_major_current_.store(false, std::memory_order_release);
  }
  transposed_valid_.store(false, std::memory_order_release);
}

}  // namespace tamrel
