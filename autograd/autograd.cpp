#include "autograd/autograd.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/checks.h"
#include "core/parallel.h"

namespace kavri {

namespace {

// Ids are drawn process-wide so that a graph handed from one thread to another never
// meets an id it was filled in before.
std::atomic<std::uint64_t> next_pass_id{1};

thread_local std::size_t pass_depth = 0;
thread_local std::uint64_t pass_id = 0;
thread_local std::vector<std::function<void()>> pass_releases;

// Gradient sums are element-wise: each element is an independent output, split across
// threads above this size (Note [deterministic threads]).
constexpr std::size_t kSumGrain = 16384;

// out[i] = a[i] + b[i] for i in [0, n); `out` may be `a`.
void add_elements(float* out, const float* a, const float* b, std::size_t n) {
    parallel::for_ranges(n, kSumGrain, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = a[i] + b[i];
    });
}

// out[i] = 0.0f + in[i]: a gradient's first contribution added to a zero.
void add_to_zero(float* out, const float* in, std::size_t n) {
    parallel::for_ranges(n, kSumGrain, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = 0.0f + in[i];
    });
}

}  // namespace

namespace backward_pass {

std::uint64_t current_id() noexcept { return pass_id; }

void release_at_end(std::function<void()> release) {
    KAVRI_INVARIANT(pass_depth > 0);
    pass_releases.push_back(std::move(release));
}

}  // namespace backward_pass

BackwardPassScope::BackwardPassScope() {
    if (pass_depth == 0) pass_id = next_pass_id.fetch_add(1, std::memory_order_relaxed);
    ++pass_depth;
}

BackwardPassScope::~BackwardPassScope() {
    if (--pass_depth > 0) return;
    pass_id = 0;
    std::vector<std::function<void()>> releases = std::move(pass_releases);
    pass_releases.clear();
    for (const std::function<void()>& release : releases) release();
}

void Tensor::accumulate_grad(const Tensor& gradient) const {
    if (!requires_grad()) return;
    if (gradient.dtype() != DType::Float32) {
        throw std::runtime_error("Tensor::accumulate_grad: only Float32 supported");
    }
    if (gradient.shape() != shape()) {
        throw std::runtime_error("Tensor::accumulate_grad: gradient shape mismatch");
    }
    require_storage(gradient, "Tensor::accumulate_grad");
    const float* src = gradient.data_as<float>();
    const std::size_t n = numel();
    if (!grad_state_->grad) {
        // The first gradient is added to a zero, not copied: +0 + -0 is +0, so a copied
        // -0 would differ from the sum. One pass, without filling the zeros first.
        grad_state_->grad = std::make_shared<Tensor>(Tensor::uninitialized(shape(), DType::Float32, device()));
        add_to_zero(grad_state_->grad->data_as<float>(), src, n);
        return;
    }
    float* dst = grad_state_->grad->data_as<float>();
    add_elements(dst, dst, src, n);
}

namespace {

// One gradient handed by a backward function to one of its inputs.
struct Delivery {
    Tensor tensor;
    Tensor gradient;
};

// Where deliver_gradient queues while a pass runs a backward function; null outside.
thread_local std::vector<Delivery>* delivery_queue = nullptr;

// Runs one node's backward function with its deliveries queued into `out`.
void run_node(AutogradNode& node, const Tensor& gradient, std::vector<Delivery>& out) {
    struct QueueScope {
        std::vector<Delivery>* saved;
        ~QueueScope() { delivery_queue = saved; }
    } scope{delivery_queue};
    delivery_queue = &out;
    node.backward(gradient);
}

// The depth-first pass from `tensor` (Note [two backward passes]): a stack of frames,
// each the deliveries of one node run, worked off front to back; a delivery to a tensor
// with a node pushes that node's run before the frame's next delivery is touched.
void run_depth_first(const Tensor& tensor, const Tensor& gradient) {
    tensor.accumulate_grad(gradient);
    std::shared_ptr<AutogradNode> root = tensor.grad_state()->grad_fn;
    if (!root) return;
    struct Frame {
        std::shared_ptr<AutogradNode> node;  // held: its closure may drop the last other reference
        std::vector<Delivery> deliveries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(root), {}, 0});
    run_node(*stack.back().node, gradient, stack.back().deliveries);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.deliveries.size()) {
            stack.pop_back();
            continue;
        }
        const Delivery delivery = std::move(top.deliveries[top.next++]);
        delivery.tensor.accumulate_grad(delivery.gradient);
        std::shared_ptr<AutogradNode> node = delivery.tensor.grad_state()->grad_fn;
        if (!node) continue;
        stack.push_back(Frame{std::move(node), {}, 0});
        Frame& frame = stack.back();
        run_node(*frame.node, delivery.gradient, frame.deliveries);
    }
}

// The nodes reachable from `root`, in reverse topological order (root first): the reverse
// of the post-order of a depth-first walk over the inputs in argument order.
std::vector<AutogradNode*> reverse_topological_order(AutogradNode* root) {
    struct Visit {
        AutogradNode* node;
        std::size_t next;
    };
    std::unordered_set<const AutogradNode*> seen{root};
    std::vector<AutogradNode*> post;
    std::vector<Visit> stack{{root, 0}};
    while (!stack.empty()) {
        Visit& top = stack.back();
        if (top.next < top.node->inputs.size()) {
            AutogradNode* child = top.node->inputs[top.next++].grad_state()->grad_fn.get();
            if (child != nullptr && seen.insert(child).second) stack.push_back({child, 0});
        } else {
            post.push_back(top.node);
            stack.pop_back();
        }
    }
    std::reverse(post.begin(), post.end());
    return post;
}

// A node's pending sum. The first contribution is held as it came (it may be shared with
// other deliveries, so it is never written); the second starts a buffer of our own that
// later ones are added into.
struct PendingSum {
    Tensor sum;
    bool present = false;
    bool owned = false;

    void add(const Tensor& contribution) {
        if (!present) {
            sum = contribution;
            present = true;
            return;
        }
        const std::size_t n = sum.numel();
        const float* in = contribution.data_as<float>();
        if (!owned) {
            // Written in full below: no zero-fill first.
            Tensor fresh = Tensor::uninitialized(sum.shape(), DType::Float32, sum.device());
            add_elements(fresh.data_as<float>(), sum.data_as<float>(), in, n);
            sum = std::move(fresh);
            owned = true;
            return;
        }
        float* out = sum.data_as<float>();
        add_elements(out, out, in, n);
    }
};

// The accumulated pass from `tensor` (Note [two backward passes]).
void run_accumulated(const Tensor& tensor, const Tensor& gradient) {
    tensor.accumulate_grad(gradient);
    const std::shared_ptr<AutogradNode> root = tensor.grad_state()->grad_fn;
    if (!root) return;

    // Every node runs once here: nothing is worth keeping for a second run, so the
    // backward-pass cache stays off (Note [backward pass cache]), even inside a
    // depth-first pass that called this one.
    struct NoCacheScope {
        std::uint64_t saved = pass_id;
        NoCacheScope() { pass_id = 0; }
        ~NoCacheScope() { pass_id = saved; }
    } no_cache;

    const std::vector<AutogradNode*> order = reverse_topological_order(root.get());
    std::unordered_map<const AutogradNode*, std::size_t> position;
    position.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);

    std::vector<PendingSum> pending(order.size());
    pending[0].add(gradient);
    std::vector<Delivery> deliveries;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!pending[i].present) continue;  // every path to it was cut (inputs no longer requiring gradients)
        Tensor incoming = std::move(pending[i].sum);
        pending[i] = PendingSum();
        deliveries.clear();
        run_node(*order[i], incoming, deliveries);
        incoming = Tensor();
        for (Delivery& delivery : deliveries) {
            delivery.tensor.accumulate_grad(delivery.gradient);
            const AutogradNode* node = delivery.tensor.grad_state()->grad_fn.get();
            if (node == nullptr) continue;
            const auto found = position.find(node);
            // A backward function delivers only to its node's inputs, which the order
            // placed below it.
            KAVRI_INVARIANT(found != position.end() && found->second > i);
            pending[found->second].add(delivery.gradient);
        }
    }
}

// Worklist of what released nodes held, on the thread that releases them; null when no
// release is under way.
struct NodeRemains {
    std::vector<Tensor> inputs;
    std::function<void(const Tensor&)> backward;
};
thread_local std::vector<NodeRemains>* release_worklist = nullptr;

}  // namespace

AutogradNode::~AutogradNode() {
    if (inputs.empty() && !backward) return;
    NodeRemains remains{std::move(inputs), std::move(backward)};
    inputs.clear();
    backward = nullptr;
    if (release_worklist != nullptr) {
        // An outer release is working off the list: the nodes below wait their turn there
        // instead of being released from inside this destructor.
        release_worklist->push_back(std::move(remains));
        return;
    }
    std::vector<NodeRemains> worklist;
    release_worklist = &worklist;
    worklist.push_back(std::move(remains));
    while (!worklist.empty()) {
        NodeRemains item = std::move(worklist.back());
        worklist.pop_back();
        // Dropping these copies may release further nodes, which append to the list.
        item.inputs.clear();
        item.backward = nullptr;
    }
    release_worklist = nullptr;
}

void Tensor::backward(const Tensor& gradient) { backward(gradient, BackwardMode::DepthFirst); }

void Tensor::backward(const Tensor& gradient, BackwardMode mode) {
    if (!requires_grad()) throw std::runtime_error("Tensor::backward: tensor does not require gradients");
    if (gradient.shape() != shape()) throw std::runtime_error("Tensor::backward: gradient shape mismatch");
    if (mode == BackwardMode::Accumulated) {
        run_accumulated(*this, gradient);
        return;
    }
    if (mode != BackwardMode::DepthFirst) throw std::invalid_argument("Tensor::backward: unknown backward mode");
    const BackwardPassScope pass;  // Note [backward pass cache]
    run_depth_first(*this, gradient);
}

void Tensor::backward() { backward(BackwardMode::DepthFirst); }

void Tensor::backward(BackwardMode mode) {
    if (numel() != 1) throw std::runtime_error("Tensor::backward: implicit gradient requires scalar tensor");
    backward(Tensor::ones(shape(), DType::Float32, device()), mode);
}

void deliver_gradient(const Tensor& tensor, const Tensor& gradient) {
    if (delivery_queue != nullptr) {
        delivery_queue->push_back(Delivery{tensor, gradient});
        return;
    }
    // A backward function called directly, outside any pass.
    run_depth_first(tensor, gradient);
}

void backward_tensor(const Tensor& tensor, const Tensor& gradient) {
    if (!tensor.requires_grad()) return;
    if (gradient.shape() == tensor.shape()) {
        deliver_gradient(tensor, gradient);
    } else {
        deliver_gradient(tensor, reduce_to_shape(gradient, tensor.shape()));
    }
}

Tensor reduce_to_shape(const Tensor& gradient, const Shape& target) {
    if (gradient.shape() == target) return gradient;
    if (gradient.dtype() != DType::Float32) throw std::runtime_error("reduce_to_shape: only Float32 supported");
    const std::size_t R = gradient.ndim();
    const std::size_t r = target.ndim();
    if (R < r) throw std::runtime_error("reduce_to_shape: target rank exceeds gradient rank");
    const std::size_t offset = R - r;
    const auto& gdims = gradient.shape().dimensions();
    const auto& tdims = target.dimensions();
    for (std::size_t j = 0; j < r; ++j) {
        if (tdims[j] != 1 && tdims[j] != gdims[offset + j]) {
            throw std::runtime_error("reduce_to_shape: incompatible broadcast shape");
        }
    }
    require_storage(gradient, "reduce_to_shape");
    Tensor result = Tensor::zeros(target, DType::Float32, gradient.device());
    float* out = result.data_as<float>();
    const float* in = gradient.data_as<float>();
    const std::size_t n = gradient.numel();
    if (n == 0) return result;

    // Walk the gradient in row-major order with an odometer instead of unravelling
    // every position; the target position follows incrementally. The additions happen
    // in the same element order as a per-element unravel would give.
    std::vector<std::size_t> coords(R, 0);
    std::vector<std::size_t> tstride(R, 0);  // target stride per gradient dimension (0 where summed)
    {
        std::size_t running = 1;
        for (std::size_t j = r; j-- > 0;) {
            tstride[offset + j] = (tdims[j] == 1) ? 0 : running;
            running *= tdims[j];
        }
    }
    std::size_t tpos = 0;
    for (std::size_t p = 0; p < n; ++p) {
        out[tpos] += in[p];
        for (std::size_t d = R; d-- > 0;) {
            if (++coords[d] < gdims[d]) {
                tpos += tstride[d];
                break;
            }
            tpos -= tstride[d] * (gdims[d] - 1);
            coords[d] = 0;
        }
    }
    return result;
}

}  // namespace kavri
