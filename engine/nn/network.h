// One-hidden-layer network with five logistic outputs (win, win gammon, win
// backgammon, lose gammon, lose backgammon). It maps n_inputs floats to a
// Probs and knows nothing of boards.
//
// The input weights live in two layouts: row by row per hidden unit (the
// weights file's order) and transposed, one row per input (what the fast
// passes read). Training works on the transposed copy alone and leaves the
// row-major copy to be brought up to date when it is next read; setting
// weights through mutable_hidden_weights works the other way round. Either
// side is rebuilt from the other at most once, double-checked under
// transpose_mutex (fork-aware: a child never waits for a rebuild that a
// parent's thread was making at the fork).
//
// Evaluation passes are const and may run on many threads at once; their
// only write is that rebuild. Construction, loading, the training pass and
// the update must not run while another thread uses the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/board/board.h"
#include "engine/io/read_file.h"
#include "engine/nn/nn_kernels.h"
#include "engine/parallel/fork_generation.h"

namespace tamrel {

class NeuralNetwork {
 public:
  static constexpr int N_OUTPUTS = 5;

  // Random weights: every hidden weight and bias row by row, then every
  // output weight and bias, drawn from one normal distribution (mean 0,
  // standard deviation eps) on one MT19937 seeded with seed.
  // Throws std::invalid_argument unless both sizes are positive and eps is
  // finite, and std::length_error ("network too large: ...") when either
  // weight matrix would have 2^31 or more entries or the network would not
  // fit in the machine's memory, all before anything is allocated; an
  // allocation refused all the same throws a std::bad_alloc that says what
  // it was for (NotAllocated).
  NeuralNetwork(int n_hidden, int n_inputs, float eps, std::uint32_t seed);

  // A network of this shape read from a weights file, or null when the file
  // does not load (as load_weights, which also says why in *why; a network
  // the allocator refuses is NOT_ENOUGH_MEMORY_TO_LOAD). The sizes are
  // checked as by the constructor above, before the file is read; the file
  // is looked at before anything is allocated for the network, and nothing
  // is drawn, since the file gives every weight.
  static std::shared_ptr<NeuralNetwork> from_file(int n_hidden, int n_inputs, const std::string& path,
                                                  std::string* why = nullptr);
  // The same from a file's bytes read before (read_weights_file).
  static std::shared_ptr<NeuralNetwork> from_bytes(int n_hidden, int n_inputs, const FileBytes& file,
                                                   std::string* why = nullptr);

  // from_file and from_bytes for callers that fail with a fixed message of
  // their own (the strategies' constructors, the widening of a file, a
  // resumed run): throw ExplainedError(message, why the file did not load),
  // an ExplainedMemoryError when it is NOT_ENOUGH_MEMORY_TO_LOAD.
  static std::shared_ptr<NeuralNetwork> from_file_or_throw(int n_hidden, int n_inputs, const std::string& path,
                                                           const std::string& message);
  static std::shared_ptr<NeuralNetwork> from_bytes_or_throw(int n_hidden, int n_inputs, const FileBytes& file,
                                                            const std::string& message);

  // The network a training run starts from: with a resume path, the network
  // of that file (of its bytes read before, when resume_bytes is given), as
  // from_bytes_or_throw; every weight comes from the file, so none is drawn
  // and a file of other sizes is refused before anything is allocated for
  // it. Without one, random weights drawn from eps and seed. The resume
  // file's links are judged as the kernel's rule would (Links::JUDGED).
  static std::shared_ptr<NeuralNetwork> starting(int n_hidden, int n_inputs, float eps, std::uint32_t seed,
                                                 const std::string& resume_path, const FileBytes* resume_bytes,
                                                 const std::string& message);

  NeuralNetwork(const NeuralNetwork&) = delete;
  NeuralNetwork& operator=(const NeuralNetwork&) = delete;

  int n_hidden() const { return n_hidden_; }
  int n_inputs() const { return n_inputs_; }

  // Row h: the n_inputs weights into hidden unit h, then its bias (brought
  // up to date from the transposed copy first when training has moved it).
  const std::vector<float>& hidden_weights() const;
  // Row o (Probs order): the n_hidden weights into output o, then its bias.
  const std::vector<float>& output_weights() const { return output_weights_; }
  // Writable access for callers that set weights directly; taking it marks
  // the transposed copy stale, so the next pass rebuilds it.
  float* mutable_hidden_weights();
  float* mutable_output_weights();

  // Transposed input weights (row j: the weights from input j to every
  // hidden unit) and the hidden biases. They are current from the first
  // pass, load or ensure_transposed after construction or after
  // mutable_hidden_weights, until the next mutable_hidden_weights; training
  // steps move them in place, so they stay current through td_update
  // although it clears transposed_valid().
  // For the vector kernels each row, and the biases, are padded with zeros
  // to transposed_stride() floats and aligned to 64 bytes: weight (j, h)
  // is element j * transposed_stride() + h.
  using AlignedFloats = std::vector<float, nn_kernels::AlignedAllocator<float>>;
  const AlignedFloats& transposed_weights() const { return transposed_weights_; }
  const AlignedFloats& hidden_biases() const { return hidden_biases_; }
  int transposed_stride() const { return nn_kernels::padded(n_hidden_); }
  // Set by the first pass (or load) after the weights change and cleared
  // by every change, td_update included: after an update the next pass
  // sets it again without a rebuild, the update having kept the copy
  // current.
  bool transposed_valid() const { return transposed_valid_.load(std::memory_order_acquire); }

  // Rebuilds the transposed copy from the row-major weights (nothing to do
  // while training keeps the copy current); takes no lock and leaves
  // transposed_valid alone.
  void build_transposed_weights() const;
  // Makes the transposed copy current and sets transposed_valid, rebuilding
  // at most once (double-checked under transpose_mutex); strategies call it
  // after building their networks.
  void ensure_transposed() const;

  // Weights file: int32 n_hidden, int32 n_inputs, int32 5, then the hidden
  // and the output weights as float32, rows with their bias last.
  // Both return false on any failure and throw only for a path holding a
  // NUL character (require_plain_path) and for a signal handler that raised
  // while the file was waited on (WorkInterrupted: work_file_waits), as a
  // pipe whose other end is idle makes a load or a save wait.
  bool save_weights(const std::string& path) const;
  // The bytes save_weights writes, for a caller that serialises under its
  // own lock and writes the file without it.
  std::string weights_image() const;
  // Only a file of this network's shape whose weights are all finite loads;
  // a file that fails to load in full leaves the network exactly as it was.
  // On failure *why (when given) says which fault: no such file, not
  // readable, not enough memory, empty, cut short (its size and the size
  // this shape needs), not a weights file, or made for other sizes (the
  // file's and this network's).
  // Reads the file (read_weights_file), then parses it (the overload below).
  bool load_weights(const std::string& path, std::string* why = nullptr);
  // The parsing half of a load, from bytes read before (possibly on another
  // thread, or without a lock the caller holds while it parses).
  bool load_weights(const FileBytes& file, std::string* why = nullptr);
  // load_weights that throws ExplainedError(message, why) instead of
  // answering false (the trainers' starting weights, the file's links
  // judged: Links::JUDGED), from the file or from its bytes read before;
  // ExplainedMemoryError for want of memory, as the from_..._or_throw above.
  void load_weights_or_throw(const std::string& path, const std::string& message);
  void load_weights_or_throw(const FileBytes& file, const std::string& message);

  // Bytes of a weights file of this shape: the header and every weight.
  static std::size_t weights_file_size(int n_hidden, int n_inputs);
  // The reading half of a load: what load_weights needs of the file at path.
  // The shape is checked first, as the constructors check it (it throws as
  // they do); then the header is read, and only a header of this shape lets
  // the rest be read, at most weights_file_size bytes in all (anything after
  // them is never read): a file of other sizes, or none (/dev/zero), costs
  // twelve bytes. A pipe that keeps sending is asked about between chunks,
  // as work_file_waits answers.
  static FileBytes read_weights_file(const std::string& path, int n_hidden, int n_inputs, Links links);

  // Single position: adds one transposed row per non-zero input.
  Probs forward(const float* inputs) const;
  // count rows of n_inputs floats; outputs[b] gets row b's Probs.
  void forward_batch(const float* inputs, Probs* outputs, int count) const;
  // Scores inputs and keeps the base: the pre-activation hidden sums
  // (n_hidden floats) and a copy of the inputs (n_inputs floats).
  Probs forward_save_base(const float* inputs, float* base_sums, float* base_inputs) const;
  // Scores inputs from a base saved by this network with its current
  // weights, touching only the inputs that differ from the base.
  Probs forward_from_base(const float* inputs, const float* base_sums, const float* base_inputs) const;

  // Training pass: the hidden sums of a dense dot product (eight partial
  // sums, as dot_rows forms them), the table logistic everywhere; records
  // what the next td_update needs. With finite weights the sums skip zero
  // inputs, which adds nothing a dense pass would not.
  Probs forward_with_gradients(const float* inputs);
  // One gradient step of size alpha pulling the outputs of the last
  // forward_with_gradients towards target. The hidden step is applied to
  // the transposed copy, to the rows of the non-zero inputs only where that
  // leaves every other weight exactly as a step over all inputs would.
  void td_update(const Probs& target, float alpha);

  // Training scratch of the last forward_with_gradients.
  const std::vector<float>& train_inputs() const { return train_inputs_; }
  const std::vector<float>& train_hidden() const { return train_hidden_; }
  const std::vector<float>& train_hidden_grads() const { return train_hidden_grads_; }
  const Probs& train_outputs() const { return train_outputs_; }
  const Probs& train_output_grads() const { return train_output_grads_; }

 private:
  // Hidden sums of one row of inputs (hidden holds transposed_stride()
  // floats), listing its non-zero inputs in idx.
  void row_sums(const nn_kernels::Kernels& k, const float* inputs, int* idx, float* hidden) const;
  // The five outputs of padded hidden sums.
  Probs finish(const nn_kernels::Kernels& k, const float* sums) const;
  // Writes the row-major input weights and biases from the transposed copy;
  // takes no lock.
  void build_row_major_weights() const;
  // Brings the row-major copy up to date once (double-checked under
  // transpose_mutex).
  void ensure_row_major() const;

  // Every weight zero: the shape of a network about to be read from a file.
  struct ZeroWeights {};
  NeuralNetwork(int n_hidden, int n_inputs, ZeroWeights);

  int n_hidden_;
  int n_inputs_;
  // Current while row_major_current_; training leaves it behind.
  mutable std::vector<float> hidden_weights_;
  std::vector<float> output_weights_;
  mutable AlignedFloats transposed_weights_;
  mutable AlignedFloats hidden_biases_;
  // Every hidden weight is finite, so that a zero input times its weights
  // adds nothing: the batch pass and the training pass may then skip or
  // share weight rows. Set with the transposed copy and by every training
  // step from the weights it leaves.
  mutable bool weights_finite_ = false;
  // No input weight is -0, which a zero input's fused multiply-add could
  // turn into +0: with finite weights, a training step may then skip zero
  // inputs. Kept like weights_finite_.
  mutable bool no_negative_zero_ = false;
  mutable std::atomic<bool> transposed_valid_{false};
  // Which copies of the input weights hold the current weights (always at
  // least one): the transposed copy once built, until weights are set
  // through mutable_hidden_weights; the row-major copy until a training
  // step, and again once rebuilt.
  mutable std::atomic<bool> transposed_current_{false};
  mutable std::atomic<bool> row_major_current_{true};
  mutable BasicForkAwareMutex<std::mutex> transpose_mutex_;
  std::vector<float> train_inputs_;
  std::vector<float> train_hidden_;
  Probs train_outputs_{};
  Probs train_output_grads_{};
  std::vector<float> train_hidden_grads_;
  // The non-zero training inputs in index order (room for padded(n_inputs)),
  // and how many there are.
  std::vector<int> train_listed_;
  int train_listed_count_ = 0;
};

}  // namespace tamrel
